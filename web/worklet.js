// The audio thread's player: an AudioWorkletProcessor that runs the engine of
// kvt.wasm itself and hands its samples to the browser, 128 frames a call.
// The page gives it the wasm bytes in processorOptions (this scope has no URL
// and no fetch) and talks to it through its port:
//
//   to it:   { type: 'load', bytes, settings, position, play }
//            { type: 'play' }  { type: 'pause' }  { type: 'seek', frame }
//   from it: { type: 'ready' }  { type: 'loaded', info, position }
//            { type: 'status', position, levels, playing, blocks }
//            { type: 'ended' }  { type: 'error', code, message }
import createKvt from './kvt.js';

// A status (position and channel levels) every this many blocks: about 86 a
// second, more than the display draws, few enough to cost nothing.
const STATUS_BLOCKS = 4;

class KvtPlayer extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.kvt = null;
    this.song = null;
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
          this.song?.close();
          this.song = null;
          this.playing = false;
          this.song = this.kvt.open(message.bytes, message.settings);
          if (message.position) this.song.seek(message.position);
          this.playing = Boolean(message.play);
          this.port.postMessage({ type: 'loaded', info: this.song.info, position: this.song.position });
          break;
        case 'play':
          this.playing = this.song !== null;
          break;
        case 'pause':
          this.playing = false;
          break;
        case 'seek':
          this.song?.seek(message.frame);
          break;
        default:
          return;
      }
      this.status();
    } catch (error) {
      this.port.postMessage({ type: 'error', code: error.code ?? 'unknown', message: error.message });
    }
  }

  status() {
    if (!this.song) return;
    this.port.postMessage({
      type: 'status',
      position: this.song.position,
      levels: this.song.levels(),
      playing: this.playing,
      blocks: this.blocks,
    });
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    if (!this.playing || !out) return true; // the output is silence already
    const written = this.song.renderInto(out);
    out.fill(0, written);
    this.blocks++;
    if (written < out.length) {
      this.playing = false;
      this.status();
      this.port.postMessage({ type: 'ended' });
    } else if (this.blocks % STATUS_BLOCKS === 0) {
      this.status();
    }
    return true;
  }
}

registerProcessor('kvt-player', KvtPlayer);
