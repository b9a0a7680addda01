// The KVT page: a player whose engine runs in an AudioWorklet, and a song
// source editor that assembles in the page with the same module.
import createKvt from './kvt.js';
import { SAMPLE_RATE, playerNode, renderOffline, wavFile } from './audio.js';
import { Editor } from './editor.js';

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
  assemble: $('assemble'),
  downloadKvt: $('download-kvt'),
  downloadWav: $('download-wav'),
  downloadMid: $('download-mid'),
};
const SEEK_STEP = 5 * SAMPLE_RATE;
const SEEK_PAGE = 30 * SAMPLE_RATE;

const wasmBinary = await (await fetch('kvt.wasm')).arrayBuffer();
const kvt = await createKvt({ wasmBinary });
const editor = new Editor($('source'), $('gutter'), $('diagnostics'));

const state = {
  song: null, // { name, bytes, info } of the player's song
  source: { name: 'song.kvts', bytes: null }, // the editor's song and its last good bytes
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

function say(text, error = false) {
  ui.status.textContent = text;
  ui.status.classList.toggle('error', error);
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
  state.position = Math.min(position, info.length);
  say('');
  ui.name.textContent = name;
  ui.progress.max = String(lastFrame());
  ui.progress.disabled = false;
  ui.play.disabled = false;
  ui.downloadWav.disabled = false;
  ui.downloadMid.disabled = false;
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

function assemble({ play }) {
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
    state.source.bytes = result.bytes;
    loadSong(name.replace(/\.kvts$/, '') + '.kvt', result.bytes, { play });
  }
  ui.downloadKvt.disabled = state.source.bytes === null;
  editor.show(messages);
}

function setSource(text, name) {
  editor.text = text;
  state.source = { name, bytes: null };
  ui.downloadKvt.disabled = true;
}

async function openFile(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (/\.midi?$/i.test(file.name)) {
    // A MIDI file comes in as the source kvt import writes, with its remarks.
    try {
      const { source, remarks } = kvt.importMidi(bytes, { fileName: file.name });
      setSource(source, file.name.replace(/\.midi?$/i, '') + '.kvts');
      assemble({ play: false });
      const notes = remarks.map((text) => ({ text: `kvt import: ${file.name}: ${text}`, kind: 'note' }));
      editor.show([...notes, { text: `Assembled: ${state.source.bytes.length} bytes.`, kind: 'note' }]);
    } catch (error) {
      editor.show([{ text: `kvt: ${file.name}: ${error.message}`, kind: 'error' }]);
    }
    return;
  }
  if (/\.kvts$/i.test(file.name)) {
    setSource(new TextDecoder().decode(bytes), file.name);
    assemble({ play: false });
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
  setSource(await response.text(), name);
  assemble({ play: false });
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
  if (ui.examples.value) loadExample(ui.examples.value);
});
ui.assemble.addEventListener('click', () => assemble({ play: true }));
ui.downloadKvt.addEventListener('click', () => {
  download(state.source.bytes, state.source.name.replace(/\.kvts$/i, '') + '.kvt', 'application/octet-stream');
});
ui.downloadWav.addEventListener('click', downloadWav);
ui.downloadMid.addEventListener('click', () => {
  const { name, bytes } = state.song;
  try {
    download(kvt.exportMidi(bytes, { loops: settings().loops }), name.replace(/\.kvt$/i, '') + '.mid', 'audio/midi');
  } catch (error) {
    say(`${name}: ${error.message}`, true);
  }
});

// Space plays and pauses, except where it types or presses something.
document.addEventListener('keydown', (event) => {
  if (event.key !== ' ' || event.ctrlKey || event.altKey || event.metaKey) return;
  const target = event.target;
  if (target.closest('textarea, select, button, a') || (target.matches('input') && target.type !== 'range')) return;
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
if (examples.includes('demo.kvts')) {
  ui.examples.value = 'demo.kvts';
  await loadExample('demo.kvts');
}
document.body.dataset.ready = 'true';
