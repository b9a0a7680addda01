// What the browser shows of the song outside the page: the tab's title and
// the Media Session (the lock screen, the media keys and their play/pause,
// next and previous).
const TITLE = 'KVT player';

export class NowPlaying {
  // actions: { play, pause, next, previous }, each a function of no argument.
  constructor(actions) {
    this.session = 'mediaSession' in navigator ? navigator.mediaSession : null;
    const handlers = {
      play: actions.play,
      pause: actions.pause,
      nexttrack: actions.next,
      previoustrack: actions.previous,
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
    if (this.session) this.session.playbackState = playing ? 'playing' : 'paused';
  }
}
