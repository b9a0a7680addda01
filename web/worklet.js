// The audio thread's player: an AudioWorkletProcessor that runs the engine of
// kvt.wasm itself and hands its samples to the browser, 128 frames a call.
// The page gives it the wasm bytes in processorOptions (this scope has no URL
// and no fetch) and talks to it through its port:
//
//   to it:   { type: 'load', bytes, settings, position, play, audible }
//            { type: 'play' }  { type: 'pause' }  { type: 'seek', frame }
//            { type: 'audible', mask }   (bit 0: channel 1 ... bit 5: channel 6)
//   from it: { type: 'ready' }  { type: 'loaded', position }
//            { type: 'status', position, levels, scopes, audible, playing, blocks }
//
// A status's audible is the set of channels the song is heard with.
//            { type: 'ended' }  { type: 'error', code, message }
//
// It never asks for the song's facts, so that sound starts before the timing
// search behind them is done (the page's worker finds them).
import createKvt from './kvt.js';

// A status (position and channel levels) every this many blocks: about 86 a
// second, more than the display draws, few enough to cost nothing.
const STATUS_BLOCKS = 4;
const CHANNELS = 6;
const EVERY_CHANNEL = (1 << CHANNELS) - 1;
// The frames of each channel's own signal that a status carries for the
// page's scopes: the blocks since the last status.
const SCOPE_FRAMES = STATUS_BLOCKS * 128;

class KvtPlayer extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.kvt = null;
    this.song = null;
    this.solos = []; // the song again once a channel, each with only it audible, for the scopes
    this.scopes = new Float32Array(CHANNELS * SCOPE_FRAMES);
    this.audible = EVERY_CHANNEL;
    this.playing = false;
    this.blocks = 0;
    const waiting = [];
    this.port.onmessage = (event) => (this.kvt ? this.handle(event.data) : waiting.push(event.data));
    createKvt({ wasmBinary: options.processorOptions.wasmBinary }).then(
      (kvt) => {
        this.kvt = kvt;
        this.port.postMessage({ type: 'ready' });
        for (const message of waiting) this.handle(message);
      },
      (error) => this.port.postMessage({ type: 'error', code: 'module', message: String(error) }),
    );
  }

  handle(message) {
    try {
      switch (message.type) {
        case 'load':
          this.close();
          this.playing = false;
          this.song = this.kvt.open(message.bytes, message.settings);
          this.audible = message.audible ?? EVERY_CHANNEL;
          this.hear();
          this.solos = this.openSolos(message.bytes, message.settings);
          if (message.position) this.seek(message.position);
          this.playing = Boolean(message.play);
          this.port.postMessage({ type: 'loaded', position: this.song.position });
          break;
        case 'play':
          this.playing = this.song !== null;
          break;
        case 'pause':
          this.playing = false;
          break;
        case 'seek':
          if (this.song) this.seek(message.frame);
          break;
        case 'audible':
          this.audible = message.mask;
          this.hear();
          break;
        default:
          return;
      }
      this.status();
    } catch (error) {
      this.port.postMessage({ type: 'error', code: error.code ?? 'unknown', message: error.message });
    }
  }

  // Which channels the song is heard with.
  hear() {
    this.song?.setAudible(this.audible);
  }

  // Each channel's own signal comes from a copy of the song with that
  // channel alone audible, rendered beside it.
  openSolos(bytes, settings) {
    return Array.from({ length: CHANNELS }, (_, channel) => {
      const solo = this.kvt.open(bytes, settings);
      solo.setAudible(1 << channel);
      return solo;
    });
  }

  seek(frame) {
    this.song.seek(frame);
    for (const solo of this.solos) solo.seek(frame);
  }

  close() {
    this.song?.close();
    this.song = null;
    for (const solo of this.solos) solo.close();
    this.solos = [];
  }

  // Where the song is, its levels, and (from process, every STATUS_BLOCKS
  // blocks, when the scopes hold the last of them in order) each channel's
  // signal.
  status(withScopes = false) {
    if (!this.song) return;
    const scopes = withScopes && this.solos.length > 0 ? this.scopes.slice() : null;
    this.port.postMessage(
      {
        type: 'status',
        position: this.song.position,
        levels: this.song.levels(),
        scopes,
        audible: this.audible,
        playing: this.playing,
        blocks: this.blocks,
      },
      scopes ? [scopes.buffer] : [],
    );
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    if (!this.playing || !out) return true; // the output is silence already
    const written = this.song.renderInto(out);
    out.fill(0, written);
    this.renderSolos(out.length);
    this.blocks++;
    if (written < out.length) {
      this.playing = false;
      this.status();
      this.port.postMessage({ type: 'ended' });
    } else if (this.blocks % STATUS_BLOCKS === 0) {
      this.status(true);
    }
    return true;
  }

  // The next block of each channel's signal, into its place in the scopes,
  // which a status takes once they are full.
  renderSolos(frames) {
    if (this.solos.length === 0) return;
    const at = (this.blocks % STATUS_BLOCKS) * frames;
    this.solos.forEach((solo, channel) => {
      const part = this.scopes.subarray(channel * SCOPE_FRAMES + at, channel * SCOPE_FRAMES + at + frames);
      part.fill(0, solo.renderInto(part));
    });
  }
}

registerProcessor('kvt-player', KvtPlayer);
