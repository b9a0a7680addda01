// The page's sound: the AudioWorklet player of worklet.js in a real-time or
// an offline audio context, always at the engine's 44100 Hz (the browser
// resamples to the device: the only change to the samples).
export const SAMPLE_RATE = 44100;

// A player node in `context`, connected to `destination` (the context's
// output unless given), once its module runs.
export async function playerNode(context, wasmBinary, destination = context.destination) {
  await context.audioWorklet.addModule(new URL('./worklet.js', import.meta.url));
  const node = new AudioWorkletNode(context, 'kvt-player', {
    numberOfInputs: 0,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    processorOptions: { wasmBinary },
  });
  node.connect(destination);
  return node;
}

// The next message of `type` (or an error) from a player node.
export function nextMessage(node, type) {
  return new Promise((resolve, reject) => {
    const listen = (event) => {
      if (event.data.type !== type && event.data.type !== 'error') return;
      node.port.removeEventListener('message', listen);
      if (event.data.type === 'error') reject(Object.assign(new Error(event.data.message), event.data));
      else resolve(event.data);
    };
    node.port.addEventListener('message', listen);
    node.port.start();
  });
}

// `frames` samples of a song from frame `from`, with the channels of
// `audible` heard (bit 0: channel 1), rendered by the worklet in an offline
// context and turned back into the engine's 16-bit samples.
export async function renderOffline(wasmBinary, bytes, settings, frames, from = 0, audible = 0x3f) {
  const context = new OfflineAudioContext(1, Math.max(frames, 1), SAMPLE_RATE);
  const node = await playerNode(context, wasmBinary);
  const loaded = nextMessage(node, 'loaded');
  node.port.postMessage({ type: 'load', bytes, settings, position: from, play: true, audible });
  await loaded;
  const floats = (await context.startRendering()).getChannelData(0);
  const samples = new Int16Array(frames);
  for (let i = 0; i < frames; i++) {
    samples[i] = Math.max(-32768, Math.min(32767, Math.round(floats[i] * 32768)));
  }
  return samples;
}

// A 44100 Hz mono 16-bit WAV file of the samples.
export function wavFile(samples) {
  const data = samples.length * 2;
  const view = new DataView(new ArrayBuffer(44 + data));
  const text = (at, word) => [...word].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + data, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // integer samples
  view.setUint16(22, 1, true); // one channel
  view.setUint32(24, SAMPLE_RATE, true);
  view.setUint32(28, SAMPLE_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, data, true);
  samples.forEach((s, i) => view.setInt16(44 + i * 2, s, true));
  return new Uint8Array(view.buffer);
}
