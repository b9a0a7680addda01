// What the browser shows of the song outside the page: the tab's title and
// the Media Session (the lock screen, the media keys and their play/pause,
// next and previous, and the song's place with its seek).
const TITLE = 'KVT player';
// How far (in seconds) the place the browser works out may drift from the
// song's before it is told again.
const DRIFT = 0.5;

export class NowPlaying {
  // actions: { play, pause, next, previous } of no argument, and seek(seconds).
  constructor(actions) {
    this.session = 'mediaSession' in navigator ? navigator.mediaSession : null;
    this.told = null; // { position, duration, playing, at } last told to the browser
    const handlers = {
      play: actions.play,
      pause: actions.pause,
      nexttrack: actions.next,
      previoustrack: actions.previous,
      seekto: (details) => actions.seek(details.seekTime),
    };
    for (const [action, handler] of Object.entries(handlers)) {
      try {
        this.session?.setActionHandler(action, handler);
      } catch {
        // a browser that does not know this action leaves it to the page
      }
    }
  }

  song(name) {
    document.title = name ? `${name} – ${TITLE}` : TITLE;
    if (this.session && typeof MediaMetadata === 'function') {
      this.session.metadata = name ? new MediaMetadata({ title: name, artist: TITLE }) : null;
    }
  }

  playing(playing) {
    const playbackState = playing ? 'playing' : 'paused';
    if (this.session && this.session.playbackState !== playbackState) this.session.playbackState = playbackState;
  }

  // Where the song is and how long it is, in seconds (place null while its
  // length is unknown). The browser moves the place on by itself while the
  // song plays, so it is told again only when the song pauses or plays,
  // its length changes, or it went elsewhere (a seek, a loop).
  place(place, playing) {
    if (typeof this.session?.setPositionState !== 'function') return;
    const now = performance.now();
    const told = this.told;
    if (place === null) {
      if (told !== null) this.session.setPositionState();
      this.told = null;
      return;
    }
    const { position, duration } = place;
    const expected = told && told.position + (told.playing ? (now - told.at) / 1000 : 0);
    if (told && told.duration === duration && told.playing === playing && Math.abs(expected - position) < DRIFT) {
      return;
    }
    this.told = { position, duration, playing, at: now };
    this.session.setPositionState({ duration, playbackRate: 1, position: Math.min(position, duration) });
  }
}
