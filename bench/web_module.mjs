// How fast the web build's module opens, renders and seeks, under Node, on
// the bundled songs (the figures of kvt_bench_library, for kvt.wasm):
//
//   node bench/web_module.mjs [build-web/web] [build/songs]
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const webDir = resolve(process.argv[2] ?? 'build-web/web');
const songsDir = resolve(process.argv[3] ?? 'build/songs');
const { default: createKvt } = await import(pathToFileURL(join(webDir, 'kvt.js')).href);
const kvt = await createKvt({ wasmBinary: readFileSync(join(webDir, 'kvt.wasm')) });

// The median of `rounds` timings of run(), in milliseconds.
function median(rounds, run) {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    run();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(rounds / 2)];
}

for (const name of ['demo', 'pixel_parade']) {
  const bytes = readFileSync(join(songsDir, `${name}.kvt`));
  const ms = median(21, () => kvt.open(bytes).close());
  console.log(`open ${name}: ${ms.toFixed(2)} ms`);
}

const song = kvt.open(readFileSync(join(songsDir, 'pixel_parade.kvt')), { forever: true });
const quantum = new Float32Array(128); // what an AudioWorklet asks for
const second = 44100 / 128;
// Two seconds of rendering first: the engine's first code for a function is
// its quick baseline, replaced by optimised code (compiled beside it) once
// the function runs hot, as it soon is in a worklet that plays. Then the
// median of 11 rounds of a minute of song.
for (const start = performance.now(); performance.now() - start < 2000;) {
  for (let i = 0; i < second; i++) song.renderInto(quantum);
}
const renderMs = median(11, () => {
  for (let i = 0; i < 60 * second; i++) song.renderInto(quantum);
});
console.log(`renderInto, 128 frames a call: ${(60000 / renderMs).toFixed(0)} x realtime`);
const seekMs = median(11, () => {
  song.seek(60 * 44100);
  song.seek(0);
});
console.log(`seek a minute forward and back: ${seekMs.toFixed(1)} ms`);
song.close();
