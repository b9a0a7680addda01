// Times the page's load in headless chromium: from the start of navigation
// to the page saying it is ready (the module running, the demo assembled and
// shown), for one or more built folders, taking turns, with a cold cache
// each time. Prints the median and the spread of each, and each median's
// ratio to the first folder's.
//
//   node web/test/load-time.mjs [RUNS] FOLDER...     (say build-web/web)
import { launch, serve } from './browser.mjs';
import { resolve } from 'node:path';

const args = process.argv.slice(2);
const runs = /^\d+$/.test(args[0] ?? '') ? Number(args.shift()) : 7;
const folders = args.map((folder) => resolve(folder));
if (folders.length === 0) {
  console.error('usage: node web/test/load-time.mjs [RUNS] FOLDER...');
  process.exit(2);
}
const servers = await Promise.all(folders.map((folder) => serve(folder)));
const browser = await launch();
const times = folders.map(() => []);
try {
  for (let run = 0; run < runs; run++) {
    for (const [i, server] of servers.entries()) {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      await page.setViewport({ width: 1280, height: 900 });
      // The moment the page marks itself ready, taken in the page.
      await page.evaluateOnNewDocument(() => {
        new MutationObserver((_, observer) => {
          if (document.body?.dataset.ready !== 'true') return;
          window.readyAt = performance.now();
          observer.disconnect();
        }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-ready'] });
      });
      await page.goto(server.url);
      times[i].push(await (await page.waitForFunction(() => window.readyAt, { timeout: 20000 })).jsonValue());
      await context.close();
    }
  }
} finally {
  await browser.close();
  await Promise.all(servers.map((server) => server.close()));
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const first = median(times[0]);
for (const [i, folder] of folders.entries()) {
  const sorted = [...times[i]].sort((a, b) => a - b);
  const ms = (t) => `${t.toFixed(0)} ms`;
  console.log(
    `${folder}: median ${ms(median(sorted))} (${ms(sorted[0])} to ${ms(sorted.at(-1))}, ${runs} loads), ` +
      `${(median(sorted) / first).toFixed(2)} x the first`,
  );
}
