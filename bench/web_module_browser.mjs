// renderInto's speed in Debian's headless chromium, as bench/web_module.mjs
// measures it under Node: pixel_parade played for ever, 128 frames a call
// (what an AudioWorklet asks for), after two seconds of rendering, the
// median of 11 rounds of a minute of song. The built folder is served from
// 127.0.0.1 as the page's tests serve it (web/test/browser.mjs; `npm ci
// --prefix web` first).
//
//   taskset -c 11 node bench/web_module_browser.mjs [build-web/web] [build/songs]
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { launch, serve } from '../web/test/browser.mjs';

const webDir = resolve(process.argv[2] ?? 'build-web/web');
const songsDir = resolve(process.argv[3] ?? 'build/songs');
const bytes = Array.from(readFileSync(join(songsDir, 'pixel_parade.kvt')));

const server = await serve(webDir);
const browser = await launch();
try {
  const page = await browser.newPage();
  await page.goto(`${server.url}kvt.js`); // a page of the folder's origin
  const xRealtime = await page.evaluate(async (song) => {
    const { default: createKvt } = await import('/kvt.js');
    const kvt = await createKvt();
    const played = kvt.open(new Uint8Array(song), { forever: true });
    const quantum = new Float32Array(128);
    const second = 44100 / 128;
    for (const start = performance.now(); performance.now() - start < 2000;) {
      for (let i = 0; i < second; i++) played.renderInto(quantum);
    }
    const times = [];
    for (let round = 0; round < 11; round++) {
      const start = performance.now();
      for (let i = 0; i < 60 * second; i++) played.renderInto(quantum);
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    return 60000 / times[5];
  }, bytes);
  console.log(`renderInto in chromium, 128 frames a call: ${xRealtime.toFixed(0)} x realtime`);
} finally {
  await browser.close();
  await server.close();
}
