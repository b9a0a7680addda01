// Takes the picture of the page for the README: the demo song loaded and
// playing, at a desktop size.
//
//   node web/test/screenshot.mjs [BUILT_FOLDER] [PICTURE]   (build-web/web, docs/web-page.png)
import { launch, openPage, serve } from './browser.mjs';
import { resolve } from 'node:path';

const folder = resolve(process.argv[2] ?? 'build-web/web');
const picture = resolve(process.argv[3] ?? 'docs/web-page.png');
const server = await serve(folder);
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, server.url, { width: 1200, height: 760 });
  await page.click('#play');
  await page.waitForFunction(() => Number(document.querySelector('#progress').dataset.frame) > 44100 * 7.5, {
    timeout: 30000,
  });
  await page.$eval('#play', (button) => button.blur());
  await page.screenshot({ path: picture });
  if (errors.length > 0) throw new Error(errors.join('\n'));
  console.log(`wrote ${picture}`);
} finally {
  await browser.close();
  await server.close();
}
