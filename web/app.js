// The KVT page: a player whose engine runs in an AudioWorklet, and a song
// source editor that assembles in the page with the same module.
import createKvt from './kvt.js';
import { SAMPLE_RATE, playerNode, renderOffline, wavFile } from './audio.js';
import { Editor } from './editor.js';
import { keepDraft, dropDraft, lastSong, markCurrent } from './drafts.js';
import { fragmentOf, songOf } from './link.js';

const $ = (id) => document.getElementById(id);
const ui = {
  open: $('open-file'),
  name: $('song-name'),
  play: $('play'),
  progress: $('progress'),
  time: $('time'),
  loops: $('loops'),
  fade: $('fade'),
  forever: $('forever'),
  levels: $('levels'),
  facts: $('facts'),
  status: $('player-status'),
  examples: $('examples'),
  sourceName: $('source-name'),
  newSong: $('new-song'),
  assemble: $('assemble'),
  live: $('live'),
  downloadKvt: $('download-kvt'),
  downloadWav: $('download-wav'),
  copyLink: $('copy-link'),
  editorStatus: $('editor-status'),
};
const SEEK_STEP = 5 * SAMPLE_RATE;
const SEEK_PAGE = 30 * SAMPLE_RATE;
const UNTITLED = 'untitled.kvts';
// The pause in typing after which the text is kept and assembled.
const KEEP_MS = 300;
const LIVE_MS = 600;

const wasmBinary = await (await fetch('kvt.wasm')).arrayBuffer();
const kvt = await createKvt({ wasmBinary });
const editor = new Editor($('source-box'), $('diagnostics'), {
  keywords: kvt.keywords(),
  label: 'Song source (.kvts)',
  describedBy: 'diagnostics-title',
  onChange: edited,
  onAssemble: () => assemble({ play: true }),
});

const state = {
  song: null, // { name, bytes, info } of the player's song
  // The editor's song: its name, its last good bytes, whether it was edited
  // since it was loaded, and the example it came from, if it did.
  source: { name: UNTITLED, bytes: null, edited: false, example: null },
  timers: { keep: 0, live: 0 },
  position: 0,
  playing: false,
  levels: new Uint8Array(6),
  context: null,
  node: null,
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

// Opens a song in the page to learn its facts (and refuse what the engine
// refuses), then hands it to the worklet.
function loadSong(name, bytes, { play = false, position = 0 } = {}) {
  let info;
  try {
    const song = kvt.open(bytes, settings());
    info = song.info;
    song.close();
  } catch (error) {
    say(`${name}: ${error.message}`, true);
    return;
  }
  state.song = { name, bytes, info };
  state.position = position < info.length ? position : 0;
  say('');
  ui.name.textContent = name;
  ui.progress.max = String(lastFrame());
  ui.progress.disabled = false;
  ui.play.disabled = false;
  ui.downloadWav.disabled = false;
  showFacts(info);
  if (state.node) send({ type: 'load', bytes, settings: settings(), position: state.position, play });
  else if (play) start();
  state.playing = play;
}

// The AudioContext and the worklet, made on the first press of Play (a
// browser starts sound only after a gesture).
async function start() {
  const context = new AudioContext({ sampleRate: SAMPLE_RATE, latencyHint: 'playback' });
  state.context = context;
  context.resume();
  try {
    const node = await playerNode(context, wasmBinary);
    node.port.onmessage = (event) => heard(event.data);
    state.node = node;
    const { bytes } = state.song;
    send({ type: 'load', bytes, settings: settings(), position: state.position, play: state.playing });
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
      state.playing = message.playing;
      break;
    case 'ended':
      state.playing = false;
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
  if (state.position >= state.song.info.length) seekTo(0);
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
  if (!state.song) return;
  state.position = Math.max(0, Math.min(Math.round(frame), lastFrame()));
  send({ type: 'seek', frame: state.position });
}

function clock(frames) {
  const tenths = Math.floor(frames / (SAMPLE_RATE / 10));
  const minutes = Math.floor(tenths / 600);
  const seconds = ((tenths % 600) / 10).toFixed(1).padStart(4, '0');
  return `${minutes}:${seconds}`;
}

function showFacts(info) {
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
  ui.facts.replaceChildren(
    ...facts.flatMap(([term, value]) => {
      const dt = document.createElement('dt');
      const dd = document.createElement('dd');
      dt.textContent = term;
      dd.textContent = value;
      return [dt, dd];
    }),
  );
}

// The display, once a frame: the time, the bar and the channels' levels.
const shown = new Float32Array(6);
let levelsDrawn = false;
function draw() {
  requestAnimationFrame(draw);
  if (state.song) {
    const frame = shownFrame(state.position);
    if (!state.dragging) ui.progress.value = String(frame);
    const text = `${clock(state.dragging ? Number(ui.progress.value) : frame)} / ${clock(lastFrame())}`;
    if (ui.time.value !== text) {
      ui.time.value = text;
      ui.progress.setAttribute('aria-valuetext', text);
    }
  }
  ui.play.setAttribute('aria-label', state.playing ? 'Pause' : 'Play');
  ui.play.firstChild.textContent = state.playing ? '❚❚' : '▶';
  ui.progress.dataset.frame = String(state.position);
  drawLevels();
}

function drawLevels() {
  const canvas = ui.levels;
  const width = Math.round(canvas.clientWidth * devicePixelRatio);
  const height = Math.round(canvas.clientHeight * devicePixelRatio);
  const resized = canvas.width !== width || canvas.height !== height;
  if (resized) Object.assign(canvas, { width, height });
  // Nothing moves while the sound stands and the bars have fallen.
  if (levelsDrawn && !resized && !state.playing && shown.every((level) => level === 0)) return;
  levelsDrawn = true;
  const g = canvas.getContext('2d');
  const style = getComputedStyle(document.documentElement);
  g.clearRect(0, 0, width, height);
  const gap = Math.round(6 * devicePixelRatio);
  const bar = (width - gap * 7) / 6;
  g.font = `${Math.round(11 * devicePixelRatio)}px system-ui, sans-serif`;
  g.textAlign = 'center';
  for (let i = 0; i < 6; i++) {
    const target = state.playing ? state.levels[i] / 255 : 0;
    shown[i] = Math.max(target, shown[i] > 0.01 ? shown[i] * 0.85 : 0);
    const x = gap + i * (bar + gap);
    const top = height - 16 * devicePixelRatio;
    g.fillStyle = style.getPropertyValue('--line');
    g.fillRect(x, 0, bar, top);
    g.fillStyle = style.getPropertyValue('--accent');
    g.fillRect(x, top * (1 - shown[i]), bar, top * shown[i]);
    g.fillStyle = style.getPropertyValue('--fg');
    g.fillText(String(i + 1), x + bar / 2, height - 3 * devicePixelRatio);
  }
}

// ---------------------------------------------------------------- the editor

// Assembles the editor's text and, when it assembles, hands the song to the
// player at the position it is at (from the start for a song just loaded,
// or when the new song is shorter than that). `live`: the pause in typing
// asked for it, so the song is not reloaded when its bytes did not change.
function assemble({ play = false, restart = false, live = false } = {}) {
  clearTimeout(state.timers.live);
  const result = kvt.assemble(editor.text);
  const name = state.source.name;
  const messages = result.diagnostics.map((d) => ({
    text: kvt.formatDiagnostic(name, d),
    line: d.line,
    column: d.column,
    kind: d.warning ? 'warning' : 'error',
  }));
  if (result.ok) {
    messages.push({ text: `Assembled: ${result.bytes.length} bytes.`, kind: 'note' });
    const same = live && state.song && sameBytes(state.song.bytes, result.bytes);
    state.source.bytes = result.bytes;
    if (!same) {
      const position = restart || !state.song ? 0 : state.position;
      loadSong(songName(name), result.bytes, { play: play || (!restart && state.playing), position });
    }
  }
  ui.downloadKvt.disabled = state.source.bytes === null;
  editor.show(messages);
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

// Puts another song in the editor (edited: it holds edits kept from before).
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

async function openFile(file) {
  if (!mayReplace()) return;
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (/\.kvts$/i.test(file.name)) {
    setSource(new TextDecoder().decode(bytes), file.name);
    assemble({ restart: true });
    return;
  }
  loadSong(file.name, bytes);
  const sourceName = file.name.replace(/\.kvt$/i, '') + '.kvts';
  try {
    const { source, warnings } = kvt.disassemble(bytes, file.name);
    setSource(source, sourceName);
    state.source.bytes = bytes;
    ui.downloadKvt.disabled = false;
    editor.show(warnings.map((text) => ({ text, kind: 'warning' })));
  } catch (error) {
    setSource('', sourceName);
    editor.show([{ text: `${file.name}: ${error.message}`, kind: 'error' }]);
  }
}

async function loadExample(name) {
  const response = await fetch(`songs/${encodeURIComponent(name)}`);
  if (!response.ok) {
    say(`${name}: not found`, true);
    return;
  }
  setSource(await response.text(), name, { example: name });
  assemble({ restart: true });
}

// "Copy link": the editor's song in the page's address, and on the clipboard.
async function copyLink() {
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
  assemble({ restart: true });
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
    assemble({ restart: true });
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
  const song = kvt.open(bytes, wavSettings);
  const frames = song.info.length;
  song.close();
  ui.downloadWav.disabled = true;
  say(`Rendering ${name}…`);
  try {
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
  if (ui.open.files.length > 0) openFile(ui.open.files[0]);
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
  const file = event.dataTransfer?.files[0];
  if (file) openFile(file);
});

const examples = await (await fetch('songs/index.json')).json();
for (const name of examples) ui.examples.append(new Option(name, name));
requestAnimationFrame(draw);
await openFirst(examples);
document.body.dataset.ready = 'true';
