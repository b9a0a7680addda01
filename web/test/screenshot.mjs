// Takes the picture of the page for the README: the demo song playing, at a
// desktop size, its source highlighted in the editor with an error typed in,
// underlined, and its message shown.
//
//   node web/test/screenshot.mjs [BUILT_FOLDER] [PICTURE]   (build-web/web, docs/web-page.png)
import { launch, openPage, serve } from './browser.mjs';
import { resolve } from 'node:path';

const folder = resolve(process.argv[2] ?? 'build-web/web');
const picture = resolve(process.argv[3] ?? 'docs/web-page.png');
const server = await serve(folder);
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, server.url, { width: 1200, height: 820 });
  await page.click('#play');
  await page.waitForFunction(() => Number(document.querySelector('#progress').dataset.frame) > 44100 * 7.5, {
    timeout: 30000,
  });
  // A volume out of range on line 30, as if typed; live assembling marks it.
  await page.evaluate(async () => {
    const { EditorView } = await import('./codemirror.js');
    const view = EditorView.findFromDOM(document.querySelector('.cm-editor'));
    const from = view.state.doc.toString().indexOf('volume 96') + 'volume '.length;
    view.dispatch({ changes: { from, to: from + 2, insert: '300' } });
  });
  await page.waitForSelector('.cm-lintRange-error', { timeout: 5000 });
  await page.click('#diagnostics button.error'); // the editor scrolls to it
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.hover('.cm-lintRange-error');
  await page.waitForSelector('.cm-tooltip-lint', { timeout: 5000 });
  await page.screenshot({ path: picture });
  if (errors.length > 0) throw new Error(errors.join('\n'));
  console.log(`wrote ${picture}`);
} finally {
  await browser.close();
  await server.close();
}
