// The KVT page: a player whose engine runs in an AudioWorklet, and a song
// source editor whose text the page's worker assembles with the same module.
import createKvt from './kvt.js';
import { SAMPLE_RATE, playerNode, renderOffline, wavFile } from './audio.js';
import { Editor } from './editor.js';
import { keepDraft, dropDraft, lastSong, markCurrent } from './drafts.js';
import { fragmentOf, songOf } from './link.js';
import { Background } from './analysis.js';
import { Playlist } from './playlist.js';
import { NowPlaying } from './now_playing.js';
import { EVERY_CHANNEL, Scopes } from './scopes.js';

const $ = (id) => document.getElementById(id);
const ui = {
  open: $('open-file'),
  name: $('song-name'),
  playlist: $('playlist'),
  previous: $('previous'),
  play: $('play'),
  next: $('next'),
  volume: $('volume'),
  channels: $('channels'),
  progress: $('progress'),
  time: $('time'),
  loops: $('loops'),
  fade: $('fade'),
  forever: $('forever'),
  facts: $('facts'),
  status: $('player-status'),
  examples: $('examples'),
  sourceName: $('source-name'),
  newSong: $('new-song'),
  assemble: $('assemble'),
  live: $('live'),
  downloadKvt: $('download-kvt'),
  downloadWav: $('download-wav'),
  downloadMid: $('download-mid'),
  copyLink: $('copy-link'),
  editorStatus: $('editor-status'),
};
const SEEK_STEP = 5 * SAMPLE_RATE;
const SEEK_PAGE = 30 * SAMPLE_RATE;
const UNTITLED = 'untitled.kvts';
// The pause in typing after which the text is kept and assembled.
const KEEP_MS = 300;
const LIVE_MS = 600;

const wasmFetched = fetch('kvt.wasm').then((answer) => answer.arrayBuffer());
const background = new Background(wasmFetched, ['song', 'source']);
const wasmBinary = await wasmFetched;
const kvt = await createKvt({ wasmBinary }).catch((error) => {
  say(error.message, true); // such as a browser without WebAssembly SIMD
  throw error;
});
const editor = new Editor($('source-box'), $('diagnostics'), {
  keywords: kvt.keywords(),
  label: 'Song source (.kvts)',
  describedBy: 'diagnostics-title',
  onChange: edited,
  onAssemble: () => assemble({ play: true }),
});
const scopes = new Scopes(ui.channels, (mask) => {
  state.audible = mask;
  send({ type: 'audible', mask });
});
// A song chosen from the playlist plays if the one before it was playing.
const playlist = new Playlist(ui.playlist, (file) => openFile(file, { play: state.playing }));
const nowPlaying = new NowPlaying({
  play: () => state.playing || togglePlay(),
  pause: () => state.playing && togglePlay(),
  next: () => playlist.next(),
  previous: () => playlist.previous(),
  seek: (seconds) => seekTo(seconds * SAMPLE_RATE),
});

const state = {
  song: null, // { name, bytes, info } of the player's song; info is null until the analysis has it
  // The editor's song: its name, its last good bytes, whether it was edited
  // since it was loaded, and the example it came from, if it did.
  source: { name: UNTITLED, bytes: null, edited: false, example: null },
  timers: { keep: 0, live: 0 },
  position: 0,
  playing: false,
  ended: false, // the player's song played to its end (known before its length may be)
  levels: new Uint8Array(6),
  scopes: null, // each channel's last samples, where the worklet can give them
  audible: EVERY_CHANNEL,
  context: null,
  node: null,
  gain: null,
  dragging: false,
};

// ---------------------------------------------------------------- the player

function settings() {
  const loops = Number.parseInt(ui.loops.value, 10);
  const fade = Number.parseFloat(ui.fade.value);
  return {
    loops: loops >= 1 && loops <= 99 ? loops : 2,
    fadeMs: fade >= 0 && fade <= 60 ? Math.round(fade * 1000) : 5000,
    forever: ui.forever.checked,
  };
}

function say(text, error = false, where = ui.status) {
  where.textContent = text;
  where.classList.toggle('error', error);
}

// The volume control's gain: its square, so that its middle sounds half as loud.
function loudness() {
  return (Number(ui.volume.value) / 100) ** 2;
}

// Hands a song to the worklet and has the worker find its facts and length
// (the timing search), which the display shows as unknown until then. A
// song from its start plays at once; one that goes on from a position (an
// edit, other settings) waits for its length, and starts from 0 if it is
// now shorter than that.
async function loadSong(name, bytes, { play = false, position = 0 } = {}) {
  const song = { name, bytes, info: null };
  state.song = song;
  state.position = position;
  state.ended = false;
  ui.name.textContent = name;
  nowPlaying.song(name);
  ui.progress.max = '0';
  ui.progress.disabled = true;
  ui.play.disabled = false;
  ui.downloadWav.disabled = true;
  ui.downloadMid.disabled = true;
  showFacts(null);
  const hand = () => {
    if (state.node)
      send({ type: 'load', bytes, settings: settings(), position: state.position, play, audible: state.audible });
    else if (play) start();
    state.playing = play;
  };
  if (position === 0) hand();
  const result = await background.run('song', { type: 'analyse', bytes, settings: settings() });
  if (result === null || state.song !== song) return; // another song, or other settings, came first
  if (!result.ok) {
    say(`${name}: ${result.message}`, true);
    return;
  }
  song.info = result.info;
  if (position !== 0) {
    if (state.position >= song.info.length) state.position = 0;
    hand();
  }
  ui.progress.max = String(lastFrame());
  ui.progress.disabled = false;
  ui.downloadWav.disabled = false;
  ui.downloadMid.disabled = false;
  showFacts(song.info);
}

// The AudioContext and the worklet, made on the first press of Play (a
// browser starts sound only after a gesture).
async function start() {
  const context = new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: 'playback' });
  state.context = context;
  context.resume();
  try {
    state.gain = new GainNode(context, { gain: loudness() });
    state.gain.connect(context.destination);
    const node = await playerNode(context, wasmBinary, state.gain);
    node.port.onmessage = (event) => heard(event.data);
    state.node = node;
    const { bytes } = state.song;
    send({
      type: 'load',
      bytes,
      settings: settings(),
      position: state.position,
      play: state.playing,
      audible: state.audible,
    });
  } catch (error) {
    say(`The audio output cannot start: ${error.message}`, true);
  }
}

function send(message) {
  state.node?.port.postMessage(message);
}

function heard(message) {
  switch (message.type) {
    case 'status':
      state.position = message.position;
      state.levels = message.levels;
      state.scopes = message.scopes ?? state.scopes;
      ui.channels.dataset.audible = String(message.audible); // the channels the worklet plays
      state.playing = message.playing;
      break;
    case 'ended':
      state.ended = true;
      state.playing = playlist.hasNext; // the list plays on
      playlist.next();
      break;
    case 'error':
      state.playing = false;
      say(`${state.song?.name ?? 'The player'}: ${message.message}`, true);
      break;
    default:
  }
}

function togglePlay() {
  if (!state.song) return;
  if (state.playing) {
    state.playing = false;
    send({ type: 'pause' });
    return;
  }
  // A song at its end plays again from its start, even where its length
  // is not known yet (it ended before the analysis did).
  if (state.ended || (state.song.info && state.position >= state.song.info.length)) {
    state.position = 0;
    state.ended = false;
    send({ type: 'seek', frame: 0 });
  }
  state.playing = true;
  if (!state.context) {
    start();
    return;
  }
  state.context.resume();
  send({ type: 'play' });
}

// The end of the progress bar: the song's length, or for a song that plays
// forever the end of its first pass through the loop.
function lastFrame() {
  const { info } = state.song;
  if (Number.isFinite(info.length)) return info.length;
  if (info.ending === 'loops') return info.loopStart + info.loopLength;
  return Math.max(info.songEnd, 600 * SAMPLE_RATE);
}

// Where in the bar a position is: a song that plays forever goes round its loop.
function shownFrame(position) {
  const { info } = state.song;
  const end = info.loopStart + info.loopLength;
  if (Number.isFinite(info.length) || info.ending !== 'loops' || position < end || info.loopLength <= 0) {
    return Math.min(position, lastFrame());
  }
  return info.loopStart + ((position - info.loopStart) % info.loopLength);
}

function seekTo(frame) {
  if (!state.song?.info) return;
  state.position = Math.max(0, Math.min(Math.round(frame), lastFrame()));
  state.ended = false;
  send({ type: 'seek', frame: state.position });
}

function clock(frames) {
  const tenths = Math.floor(frames / (SAMPLE_RATE / 10));
  const minutes = Math.floor(tenths / 600);
  const seconds = ((tenths % 600) / 10).toFixed(1).padStart(4, '0');
  return `${minutes}:${seconds}`;
}

function showFacts(info) {
  if (!info) {
    ui.facts.replaceChildren(...fact('Plays', 'unknown length (the song is being looked at)'));
    return;
  }
  const ending = {
    ends: `${clock(info.songEnd)}, then it ends`,
    loops: `${clock(info.loopStart)} before the loop, a loop of ${clock(info.loopLength)}`,
    undecided: 'neither ends nor loops within the time looked at',
  }[info.ending];
  const { loops, fadeMs, forever } = settings();
  let plays = `${clock(info.length)}`;
  if (forever && !Number.isFinite(info.length)) plays = 'forever';
  else if (info.ending === 'loops') plays += ` (${loops} × the loop, a ${fadeMs / 1000} s fade)`;
  const facts = [
    ['Channels', String(info.channels)],
    ['Instruments', info.instruments.join(', ') || 'none'],
    ['Song', ending],
    ['Plays', plays],
  ];
  ui.facts.replaceChildren(...facts.flatMap(([term, value]) => fact(term, value)));
}

function fact(term, value) {
  const dt = document.createElement('dt');
  const dd = document.createElement('dd');
  dt.textContent = term;
  dd.textContent = value;
  return [dt, dd];
}

// The display, once a frame: the time, the bar and the channels' scopes.
function draw() {
  requestAnimationFrame(draw);
  if (state.song) {
    const known = state.song.info !== null;
    const frame = known ? shownFrame(state.position) : state.position;
    if (!state.dragging) ui.progress.value = String(frame);
    const length = known ? clock(lastFrame()) : 'unknown';
    const text = `${clock(state.dragging ? Number(ui.progress.value) : frame)} / ${length}`;
    if (ui.time.value !== text) {
      ui.time.value = text;
      ui.progress.setAttribute('aria-valuetext', text);
    }
  }
  ui.play.setAttribute('aria-label', state.playing ? 'Pause' : 'Play');
  ui.play.firstChild.textContent = state.playing ? '❚❚' : '▶';
  ui.previous.disabled = !playlist.hasPrevious;
  ui.next.disabled = !playlist.hasNext;
  nowPlaying.playing(state.playing);
  nowPlaying.place(
    state.song?.info
      ? { position: shownFrame(state.position) / SAMPLE_RATE, duration: lastFrame() / SAMPLE_RATE }
      : null,
    state.playing,
  );
  ui.progress.dataset.frame = String(state.position);
  scopes.draw(state);
}

// ---------------------------------------------------------------- the editor

// Has the worker assemble the editor's text and, when it assembles, hands
// the song to the player at the position it is at (from the start for a
// song just loaded, or when the new song is shorter than that). `live`: the
// pause in typing asked for it, so the song is not reloaded when its bytes
// did not change, and the answer is dropped if typing went on meanwhile
// (its own pause assembles it). Resolves to the messages shown, or null
// where a later job, or another song in the editor, came first.
async function assemble({ play = false, restart = false, live = false } = {}) {
  clearTimeout(state.timers.live);
  const source = state.source;
  await editor.loaded; // a long text may still be coming into the editor
  if (state.source !== source) return null;
  const { name } = source;
  const text = editor.text;
  const answer = await background.run('source', { type: 'assemble', text, name });
  if (answer === null || state.source !== source || (live && editor.text !== text)) return null;
  if (!answer.ok) {
    editor.show([{ text: `${name}: ${answer.message}`, kind: 'error' }]);
    return null;
  }
  const { assembled, bytes, messages } = answer;
  const same = assembled && live && state.song && sameBytes(state.song.bytes, bytes);
  if (assembled) {
    messages.push({ text: `Assembled: ${bytes.length} bytes.`, kind: 'note' });
    source.bytes = bytes;
  }
  ui.downloadKvt.disabled = source.bytes === null;
  editor.show(messages);
  if (assembled && !same) {
    const position = restart || !state.song ? 0 : state.position;
    loadSong(songName(name), bytes, { play: play || (!restart && state.playing), position });
  }
  return messages;
}

const sameBytes = (a, b) => a.length === b.length && a.every((byte, i) => byte === b[i]);
const songName = (sourceName) => sourceName.replace(/\.kvts$/i, '') + '.kvt';

// After each edit: the text is kept, and assembled when typing pauses. A
// link in the address no longer holds this text, so it goes: a reload then
// brings back the kept text rather than the link's.
function edited() {
  state.source.edited = true;
  forgetLink();
  clearTimeout(state.timers.keep);
  state.timers.keep = setTimeout(keepSource, KEEP_MS);
  clearTimeout(state.timers.live);
  if (ui.live.checked) state.timers.live = setTimeout(() => assemble({ live: true }), LIVE_MS);
}

function keepSource() {
  clearTimeout(state.timers.keep);
  if (state.source.edited) keepDraft(state.source.name, editor.text);
}

// Puts another song in the editor (text: a string or its UTF-8 bytes;
// edited: it holds edits kept from before).
function setSource(text, name, { example = null, edited = false } = {}) {
  clearTimeout(state.timers.keep);
  clearTimeout(state.timers.live);
  editor.load(text);
  state.source = { name, bytes: null, edited, example };
  ui.sourceName.value = name;
  ui.examples.value = example ?? '';
  ui.downloadKvt.disabled = true;
  say('', false, ui.editorStatus);
  markCurrent(name);
}

// Whether the editor's song may be replaced: it may when it has no edits,
// or when the user says so; their kept copy goes then.
function mayReplace() {
  const { name, edited, example } = state.source;
  if (!edited) return true;
  if (!confirm(`${name} has edits that are not in any file. Replace them?`)) {
    ui.examples.value = example ?? '';
    return false;
  }
  dropDraft(name);
  return true;
}

// A song source's name from what was typed or came in a link: a file name
// (no folders, not overlong), ending in .kvts.
function sourceNameOf(text) {
  const name = [...text.trim()]
    .map((c) => (c < ' ' || c === '/' || c === '\\' ? '_' : c))
    .join('')
    .slice(0, 120);
  if (!name) return UNTITLED;
  return /\.kvts$/i.test(name) ? name : `${name}.kvts`;
}

// The editor's song takes the name typed for it.
function rename() {
  const name = sourceNameOf(ui.sourceName.value);
  ui.sourceName.value = name;
  if (name === state.source.name) return;
  dropDraft(state.source.name);
  state.source.name = name;
  state.source.example = null;
  markCurrent(name);
  if (state.source.edited) keepDraft(name, editor.text);
  if (state.source.bytes) {
    loadSong(songName(name), state.source.bytes, { play: state.playing, position: state.position });
  }
}

function newSong() {
  if (!mayReplace()) return;
  setSource('', UNTITLED);
}

// Opens a file that the playlist took (by its name and size): a source
// into the editor, a song into the player and its disassembly, made by the
// worker, into the editor.
async function openFile(file, { play = false } = {}) {
  if (!mayReplace()) return;
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (/\.midi?$/i.test(file.name)) {
    // A MIDI file comes in as the source kvt import writes, with its remarks.
    const imported = await background.run('source', { type: 'importMidi', bytes, fileName: file.name });
    if (imported === null) return; // another file came first
    if (!imported.ok) {
      editor.show([{ text: `kvt: ${file.name}: ${imported.message}`, kind: 'error' }]);
      return;
    }
    setSource(imported.source, file.name.replace(/\.midi?$/i, '') + '.kvts');
    const messages = await assemble({ restart: true, play });
    if (messages === null) return;
    const notes = imported.remarks.map((text) => ({ text: `kvt import: ${file.name}: ${text}`, kind: 'note' }));
    editor.show([...notes, ...messages]);
    return;
  }
  if (/\.kvts$/i.test(file.name)) {
    setSource(bytes, file.name);
    assemble({ restart: true, play });
    return;
  }
  loadSong(file.name, bytes, { play });
  const sourceName = file.name.replace(/\.kvt$/i, '') + '.kvts';
  const result = await background.run('source', { type: 'disassemble', bytes, name: file.name });
  if (result === null || state.song?.bytes !== bytes) return; // another file came first
  if (result.ok) {
    setSource(result.source, sourceName);
    state.source.bytes = bytes;
    ui.downloadKvt.disabled = false;
    editor.show(result.warnings.map((text) => ({ text, kind: 'warning' })));
  } else {
    setSource('', sourceName);
    editor.show([{ text: `${file.name}: ${result.message}`, kind: 'error' }]);
  }
}

// Files opened or dropped together go into the playlist, and the first plays.
function openFiles(files) {
  const refused = playlist.take([...files]);
  say(refused.join('\n'), refused.length > 0);
  playlist.play(0);
}

async function loadExample(name) {
  const response = await fetch(`songs/${encodeURIComponent(name)}`);
  if (!response.ok) {
    say(`${name}: not found`, true);
    return;
  }
  playlist.leave();
  say('');
  setSource(await response.text(), name, { example: name });
  await assemble({ restart: true });
}

// "Copy link": the editor's song in the page's address, and on the clipboard.
async function copyLink() {
  await editor.loaded;
  keepSource();
  const { name, edited, example } = state.source;
  try {
    const fragment = await fragmentOf(example && !edited ? { example } : { name, source: editor.text });
    history.replaceState(null, '', `#${fragment}`);
    await navigator.clipboard.writeText(location.href).then(
      () => say(`A link to ${name} is on the clipboard (${location.href.length} characters).`, false, ui.editorStatus),
      () => say(`The address bar holds a link to ${name}; copy it from there.`, false, ui.editorStatus),
    );
  } catch (error) {
    say(`${name}: ${error.message}`, true, ui.editorStatus);
  }
}

// The song of the page's address, if it holds one; true when it did, and
// throws when the link is no good. The link is taken out of the address,
// so that a reload brings back the edits made since rather than its song.
async function openLink(examples) {
  const song = await songOf(location.hash);
  if (song === null) return false;
  forgetLink();
  if (song.example) {
    if (!examples.includes(song.example)) throw new Error(`${song.example} is not one of the examples`);
    await loadExample(song.example);
    return true;
  }
  setSource(song.source, sourceNameOf(song.name));
  await assemble({ restart: true });
  return true;
}

function forgetLink() {
  if (location.hash) history.replaceState(null, '', location.pathname + location.search);
}

const sayLinkError = (error) => say(`The link: ${error.message}`, true, ui.editorStatus);

// What the editor starts with: a link's song, else the song it held before
// with its edits, else the example it held, else the demo.
async function openFirst(examples) {
  let problem = null;
  try {
    if (await openLink(examples)) return;
  } catch (error) {
    problem = error;
  }
  const last = lastSong();
  const example = [last?.name, 'demo.kvts'].find((name) => examples.includes(name));
  if (typeof last?.text === 'string') {
    setSource(last.text, last.name, { example: example === last.name ? example : null, edited: true });
    await assemble({ restart: true });
  } else if (example) {
    await loadExample(example);
  }
  if (problem) sayLinkError(problem);
}

function download(bytes, name, type) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([bytes], { type }));
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

async function downloadWav() {
  const { name, bytes } = state.song;
  const wavSettings = { ...settings(), forever: false };
  ui.downloadWav.disabled = true;
  say(`Rendering ${name}…`);
  try {
    const length = await background.run('wav', { type: 'analyse', bytes, settings: wavSettings });
    if (!length?.ok) throw new Error(length?.message ?? 'replaced');
    const frames = length.info.length;
    const samples = await renderOffline(wasmBinary, bytes, wavSettings, frames);
    download(wavFile(samples), name.replace(/\.kvt$/i, '') + '.wav', 'audio/wav');
    say('');
  } catch (error) {
    say(`${name}: ${error.message}`, true);
  } finally {
    ui.downloadWav.disabled = false;
  }
}

// ---------------------------------------------------------------- wiring

ui.play.addEventListener('click', togglePlay);
ui.previous.addEventListener('click', () => playlist.previous());
ui.next.addEventListener('click', () => playlist.next());
ui.volume.value = localStorage.getItem('kvt-volume') ?? ui.volume.value;
ui.volume.addEventListener('input', () => {
  localStorage.setItem('kvt-volume', ui.volume.value);
  state.gain?.gain.setTargetAtTime(loudness(), state.context.currentTime, 0.02);
});
ui.progress.addEventListener('input', () => {
  state.dragging = true;
});
ui.progress.addEventListener('change', () => {
  state.dragging = false;
  seekTo(Number(ui.progress.value));
});
ui.progress.addEventListener('keydown', (event) => {
  const steps = {
    ArrowLeft: -SEEK_STEP,
    ArrowDown: -SEEK_STEP,
    ArrowRight: SEEK_STEP,
    ArrowUp: SEEK_STEP,
    PageDown: -SEEK_PAGE,
    PageUp: SEEK_PAGE,
  };
  if (event.key in steps) seekTo(shownFrame(state.position) + steps[event.key]);
  else if (event.key === 'Home') seekTo(0);
  else if (event.key === 'End') seekTo(lastFrame());
  else return;
  event.preventDefault();
});
for (const input of [ui.loops, ui.fade, ui.forever]) {
  input.addEventListener('change', () => {
    if (state.song) loadSong(state.song.name, state.song.bytes, { play: state.playing, position: state.position });
  });
}
ui.open.addEventListener('change', () => {
  if (ui.open.files.length > 0) openFiles(ui.open.files);
  ui.open.value = '';
});
ui.examples.addEventListener('change', () => {
  const name = ui.examples.value;
  if (name && mayReplace()) loadExample(name);
});
ui.sourceName.addEventListener('change', rename);
ui.newSong.addEventListener('click', newSong);
ui.assemble.addEventListener('click', () => assemble({ play: true }));
ui.live.addEventListener('change', () => {
  if (ui.live.checked && state.source.edited) assemble({ live: true });
});
ui.downloadKvt.addEventListener('click', () => {
  download(state.source.bytes, songName(state.source.name), 'application/octet-stream');
});
ui.copyLink.addEventListener('click', copyLink);
addEventListener('hashchange', () => {
  if (location.hash && mayReplace()) openLink(examples).catch(sayLinkError);
});
addEventListener('pagehide', keepSource);
ui.downloadWav.addEventListener('click', downloadWav);
ui.downloadMid.addEventListener('click', async () => {
  const { name, bytes } = state.song;
  const answer = await background.run('midi', { type: 'exportMidi', bytes, loops: settings().loops });
  if (answer?.ok) download(answer.midi, name.replace(/\.kvt$/i, '') + '.mid', 'audio/midi');
  else if (answer) say(`${name}: ${answer.message}`, true);
});

// Space plays and pauses, except where it types or presses something.
document.addEventListener('keydown', (event) => {
  if (event.key !== ' ' || event.ctrlKey || event.altKey || event.metaKey) return;
  const target = event.target;
  if (
    target.closest('textarea, select, button, a, [contenteditable="true"]') ||
    (target.matches('input') && target.type !== 'range')
  )
    return;
  event.preventDefault();
  togglePlay();
});
document.addEventListener('dragover', (event) => event.preventDefault());
document.addEventListener('drop', (event) => {
  event.preventDefault();
  const files = event.dataTransfer?.files;
  if (files?.length > 0) openFiles(files);
});

const examples = await (await fetch('songs/index.json')).json();
for (const name of examples) ui.examples.append(new Option(name, name));
requestAnimationFrame(draw);
await openFirst(examples);
document.body.dataset.ready = 'true';
// Kept for use offline once visited (not where the page is opened as a file).
navigator.serviceWorker?.register('service_worker.js').catch(() => {});
