// The web page in a real browser (Debian's chromium, headless): what it plays,
// seeks, assembles and downloads is what the native tool gives, it starts
// sound only after a gesture, survives hostile songs, and fits a phone.
//
//   KVT_WEB_DIR=build-web/web KVT_TOOL=build/kvt KVT_SOURCE_DIR=. node --test web/test/page.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { launch, openPage, serve } from './browser.mjs';

const sourceDir = resolve(process.env.KVT_SOURCE_DIR ?? '.');
const webDir = resolve(process.env.KVT_WEB_DIR ?? join(sourceDir, 'build-web/web'));
const tool = resolve(process.env.KVT_TOOL ?? join(sourceDir, 'build/kvt'));
const songsDir = join(dirname(tool), 'songs'); // the bundled songs, assembled by the native build
const scratch = mkdtempSync(join(tmpdir(), 'kvt-page-'));
const SAMPLE_RATE = 44100;

let server;
let browser;
before(async () => {
  server = await serve(webDir);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
  rmSync(scratch, { recursive: true, force: true });
});

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const bytesOf = (samples) => new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
const pause = (ms) => new Promise((done) => setTimeout(done, ms));

// The samples kvt render --engine writes (raw, signed 16-bit, this machine's order).
function toolRender(song, ...options) {
  const out = join(scratch, `${basename(song)}-${options.join('_')}.raw`);
  execFileSync(tool, ['render', '--engine', '-q', song, '-o', out, ...options]);
  return new Int16Array(new Uint8Array(readFileSync(out)).buffer);
}

const frameOf = (page) => page.$eval('#progress', (bar) => Number(bar.dataset.frame));
const playLabel = (page) => page.$eval('#play', (button) => button.getAttribute('aria-label'));
// The frame the page shows once it has drawn (the display updates once a frame).
async function frameIs(page, frame, message) {
  await page
    .waitForFunction((f) => Number(document.querySelector('#progress').dataset.frame) === f, { timeout: 3000 }, frame)
    .catch(() => {});
  assert.equal(await frameOf(page), frame, message);
}
async function framePasses(page, frame, timeout = 15000) {
  await page.waitForFunction(
    (least) => Number(document.querySelector('#progress').dataset.frame) > least,
    { timeout },
    frame,
  );
}

// Where the browser puts the page's downloads; resolves a name to its bytes.
async function downloads(page) {
  const folder = mkdtempSync(join(scratch, 'downloads-'));
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder });
  return async (name) => {
    const file = join(folder, name);
    for (let i = 0; i < 200 && !existsSync(file); i++) await pause(50);
    assert.ok(existsSync(file), `${name} downloaded`);
    return new Uint8Array(readFileSync(file));
  };
}

async function setSource(page, text) {
  await page.$eval(
    '#source',
    (area, value) => {
      area.value = value;
      area.dispatchEvent(new Event('input'));
    },
    text,
  );
}

test('the page loads with the demo song and no console error', async () => {
  const { page, errors } = await openPage(browser, server.url);
  assert.equal(await page.$eval('#song-name', (e) => e.textContent), 'demo.kvt');
  const facts = await page.$eval('#facts', (e) => e.innerText);
  assert.match(facts, /Channels\s+6/);
  assert.match(facts, /Instruments\s+.*square/);
  assert.match(facts, /then it ends/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the worklet renders as kvt render --engine renders', async (t) => {
  const { page, errors } = await openPage(browser, server.url);
  const demo = join(songsDir, 'demo.kvt');
  const looping = join(songsDir, 'pixel_parade.kvt');
  const cases = [
    { name: 'the demo song to its end', file: demo, settings: {}, tool: [] },
    {
      name: 'a looping song, one pass and a short fade',
      file: looping,
      settings: { loops: 1, fadeMs: 1500 },
      tool: ['--loops', '1', '--fade', '1.5'],
    },
    { name: 'from a seek off a block edge', file: demo, settings: {}, tool: [], from: 123457, frames: 50000 },
    {
      name: 'from a seek back into a looping song',
      file: looping,
      settings: {},
      tool: [],
      from: 300001,
      frames: 40000,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const all = toolRender(c.file, ...c.tool);
      const from = c.from ?? 0;
      const expected = all.subarray(from, from + (c.frames ?? all.length));
      const got = await page.evaluate(
        async (bytes, settings, frames, start) => {
          const { renderOffline } = await import('./audio.js');
          const wasm = await (await fetch('kvt.wasm')).arrayBuffer();
          const samples = await renderOffline(wasm, new Uint8Array(bytes), settings, frames, start);
          const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', samples.buffer));
          return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
        },
        [...readFileSync(c.file)],
        c.settings,
        expected.length,
        from,
      );
      assert.equal(got, sha(bytesOf(expected)));
    });
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('playback starts after a gesture and Space pauses it', async () => {
  const { page, errors } = await openPage(browser, server.url);
  await pause(300);
  assert.equal(await frameOf(page), 0, 'no sound before a gesture');
  await page.click('#play');
  await framePasses(page, 4096);
  assert.equal(await playLabel(page), 'Pause');

  await page.$eval('#play', (button) => button.blur());
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('#play').getAttribute('aria-label') === 'Play');
  await pause(300);
  const stopped = await frameOf(page);
  await pause(300);
  assert.equal(await frameOf(page), stopped, 'paused');

  await page.keyboard.press('Space');
  await framePasses(page, stopped);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the progress bar seeks to the exact frame from the keyboard', async (t) => {
  const { page, errors } = await openPage(browser, server.url);
  const length = Number(await page.$eval('#progress', (e) => e.max));
  await page.focus('#progress');
  const keys = [
    { key: 'ArrowRight', frame: 5 * SAMPLE_RATE },
    { key: 'ArrowRight', frame: 10 * SAMPLE_RATE },
    { key: 'ArrowLeft', frame: 5 * SAMPLE_RATE },
    { key: 'PageUp', frame: 35 * SAMPLE_RATE },
    { key: 'End', frame: length },
    { key: 'PageUp', frame: length },
    { key: 'Home', frame: 0 },
    { key: 'ArrowLeft', frame: 0 },
  ];
  await t.test('before the sound starts', async () => {
    for (const { key, frame } of keys) {
      await page.keyboard.press(key);
      await frameIs(page, frame, key);
    }
  });
  await t.test('in the worklet, paused', async () => {
    await page.click('#play');
    await framePasses(page, 4096);
    await page.click('#play');
    await pause(300);
    const from = await frameOf(page);
    await page.focus('#progress');
    await page.keyboard.press('ArrowRight');
    await pause(300); // the worklet's own report of where it is
    await frameIs(page, from + 5 * SAMPLE_RATE);
    await page.keyboard.press('End');
    await pause(300);
    await frameIs(page, length);
    await page.keyboard.press('ArrowLeft');
    await pause(300);
    await frameIs(page, length - 5 * SAMPLE_RATE);
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the editor assembles as kvt asm does', async (t) => {
  const { page, errors } = await openPage(browser, server.url);
  const fetched = await downloads(page);

  await t.test('a bad line is reported at its line and column, and the cursor goes there', async () => {
    const good = readFileSync(join(sourceDir, 'songs/demo.kvts'), 'utf8').split('\n');
    const lines = [...good.slice(0, 40), '    volume 300 ; too loud', '  note_of_nothing', ...good.slice(40)];
    const bad = lines.join('\n');
    writeFileSync(join(scratch, 'demo.kvts'), bad);
    const asm = spawnSync(tool, ['asm', 'demo.kvts', '-o', 'bad.kvt'], { cwd: scratch, encoding: 'utf8' });
    assert.equal(asm.status, 1);
    const expected = asm.stderr.trimEnd().split('\n');
    assert.ok(expected.length >= 1);

    await setSource(page, bad);
    await page.click('#assemble');
    const shown = await page.$$eval('#diagnostics li', (items) => items.map((i) => i.textContent));
    assert.deepEqual(shown, expected);

    const [, line, column] = expected[0].match(/^demo\.kvts:(\d+):(\d+):/).map(Number);
    const offset = lines.slice(0, line - 1).reduce((sum, l) => sum + l.length + 1, 0) + column - 1;
    await page.focus('#diagnostics button');
    await page.keyboard.press('Enter');
    const cursor = await page.$eval('#source', (area) => [document.activeElement === area, area.selectionStart]);
    assert.deepEqual(cursor, [true, offset]);
  });

  const examples = readdirSync(join(sourceDir, 'songs')).filter((n) => n.endsWith('.kvts'));
  for (const example of examples) {
    await t.test(`${example} from the examples downloads as the bytes of kvt asm`, async () => {
      await page.select('#examples', example);
      const name = example.replace(/\.kvts$/, '.kvt');
      await page.waitForFunction((n) => document.querySelector('#song-name').textContent === n, {}, name);
      await page.click('#download-kvt');
      assert.deepEqual(await fetched(name), new Uint8Array(readFileSync(join(songsDir, name))));
    });
  }

  await t.test("the demo song downloads as a 44100 Hz mono 16-bit WAV of the engine's samples", async () => {
    await page.select('#examples', 'demo.kvts');
    await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'demo.kvt');
    await page.click('#download-wav');
    const wav = await fetched('demo.wav');
    const view = new DataView(wav.buffer, wav.byteOffset, wav.byteLength);
    assert.equal(new TextDecoder().decode(wav.subarray(0, 4)), 'RIFF');
    assert.deepEqual(
      [view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint16(34, true)],
      [1, 1, SAMPLE_RATE, 16],
    );
    assert.equal(sha(wav.subarray(44)), sha(bytesOf(toolRender(join(songsDir, 'demo.kvt')))));
  });

  await t.test('an opened .kvt shows its source as kvt dump prints it', async () => {
    const input = await page.$('#open-file');
    await input.uploadFile(join(songsDir, 'pixel_parade.kvt'));
    await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'pixel_parade.kvt');
    const dump = execFileSync(tool, ['dump', 'pixel_parade.kvt'], { cwd: songsDir, encoding: 'utf8' });
    assert.equal(await page.$eval('#source', (area) => area.value), dump);
  });
  await t.test('an opened .mid comes in as kvt import writes it, with its remarks', async () => {
    const file = join(sourceDir, 'fuzz/corpus-midi/abc-two-voices.mid');
    await (await page.$('#open-file')).uploadFile(file);
    await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'abc-two-voices.kvt');
    const said = spawnSync(tool, ['import', 'abc-two-voices.mid', '-o', '-'], {
      cwd: dirname(file),
      encoding: 'utf8',
    });
    assert.equal(await page.$eval('#source', (area) => area.value), said.stdout);
    const shown = await page.$$eval('#diagnostics li', (items) => items.map((i) => i.textContent));
    assert.deepEqual(shown.slice(0, -1), said.stderr.trimEnd().split('\n'));
    await page.click('#download-mid');
    execFileSync(tool, ['import', '-q', file, '-o', join(scratch, 'abc.kvt')]);
    execFileSync(tool, ['export', join(scratch, 'abc.kvt'), '-o', join(scratch, 'abc.mid')]);
    assert.deepEqual(await fetched('abc-two-voices.mid'), new Uint8Array(readFileSync(join(scratch, 'abc.mid'))));
  });
  await t.test('a .kvts dropped on the page is assembled into the player', async () => {
    const text = readFileSync(join(sourceDir, 'songs/cowbell_bossa.kvts'), 'utf8');
    await page.evaluate((source) => {
      const data = new DataTransfer();
      data.items.add(new File([source], 'dropped.kvts'));
      document
        .querySelector('main')
        .dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, text);
    await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'dropped.kvt');
    assert.equal(await page.$eval('#source', (area) => area.value), text);
    await page.click('#download-kvt');
    assert.deepEqual(await fetched('dropped.kvt'), new Uint8Array(readFileSync(join(songsDir, 'cowbell_bossa.kvt'))));
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the length settings shape a looping song as the tool's options do", async (t) => {
  const { page, errors } = await openPage(browser, server.url);
  await page.select('#examples', 'pixel_parade.kvts');
  await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'pixel_parade.kvt');
  const set = async (id, value) => {
    await page.$eval(
      `#${id}`,
      (input, v) => {
        if (input.type === 'checkbox') input.checked = v;
        else input.value = v;
        input.dispatchEvent(new Event('change'));
      },
      value,
    );
  };
  const barEnd = () => page.$eval('#progress', (bar) => Number(bar.max));
  const looping = join(songsDir, 'pixel_parade.kvt');
  const cases = [
    { loops: '2', fade: '5', tool: [] },
    { loops: '1', fade: '1.5', tool: ['--loops', '1', '--fade', '1.5'] },
    { loops: '3', fade: '0', tool: ['--loops', '3', '--fade', '0'] },
  ];
  for (const c of cases) {
    await t.test(`${c.loops} loops and a ${c.fade} s fade`, async () => {
      await set('loops', c.loops);
      await set('fade', c.fade);
      assert.equal(await barEnd(), toolRender(looping, ...c.tool).length);
    });
  }
  await t.test('forever: the bar goes round the loop while the song plays on', async () => {
    await set('forever', true);
    const end = await barEnd();
    assert.match(await page.$eval('#facts', (e) => e.innerText), /Plays\s+forever/);
    await page.focus('#progress');
    await page.keyboard.press('End');
    await page.keyboard.press('Space');
    await framePasses(page, end + 4096);
    const shown = await page.$eval('#progress', (bar) => Number(bar.value));
    assert.ok(shown < end, `the bar shows ${shown}, inside the loop that ends at ${end}`);
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('hostile songs are refused or played without hanging the page', async (t) => {
  const regressions = join(sourceDir, 'fuzz/regressions');
  const made = [
    { name: 'empty.kvt', bytes: new Uint8Array(0) },
    { name: 'text.kvt', bytes: new TextEncoder().encode('not a song at all\n') },
    { name: 'all-ones.kvt', bytes: new Uint8Array(4096).fill(0xff) },
  ];
  for (const { name, bytes } of made) writeFileSync(join(scratch, name), bytes);
  const files = [
    ...readdirSync(regressions)
      .filter((n) => n.endsWith('.kvt'))
      .map((n) => join(regressions, n)),
    ...made.map(({ name }) => join(scratch, name)),
  ];
  for (const file of files) {
    await t.test(basename(file), { timeout: 60000 }, async () => {
      const { page, errors } = await openPage(browser, server.url);
      await (await page.$('#open-file')).uploadFile(file);
      const name = basename(file);
      await page.waitForFunction(
        (n) =>
          document.querySelector('#song-name').textContent === n ||
          document.querySelector('#player-status').classList.contains('error'),
        { timeout: 30000 },
        name,
      );
      const taken = await page.$eval('#song-name', (e, n) => e.textContent === n, name);
      await page.click('#play');
      await pause(1000);
      if (taken) {
        await framePasses(page, 0);
      } else {
        assert.match(await page.$eval('#player-status', (e) => e.textContent), new RegExp(`^${name}: `));
      }
      // The page still answers and still draws.
      const drawn = await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done(true))));
      assert.equal(drawn, true);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

test('the page is usable from the keyboard and fits a phone', async (t) => {
  await t.test('Tab reaches every control in order, each with a visible focus', async () => {
    const { page, errors } = await openPage(browser, server.url);
    const order = [];
    for (let i = 0; i < 13; i++) {
      await page.keyboard.press('Tab');
      order.push(
        await page.evaluate(() => {
          const e = document.activeElement;
          const ring =
            e.id === 'open-file'
              ? document.querySelector('label[for=open-file]')
              : e.id === 'source'
                ? e.parentElement
                : e;
          return `${e.id || e.tagName} ${getComputedStyle(ring).outlineStyle}`;
        }),
      );
    }
    const ids = [
      'open-file',
      'play',
      'progress',
      'loops',
      'fade',
      'forever',
      'examples',
      'assemble',
      'download-kvt',
      'download-wav',
      'download-mid',
      'source',
    ];
    assert.deepEqual(
      order.slice(0, ids.length),
      ids.map((id) => `${id} solid`),
    );
    assert.deepEqual(errors, []);
    await page.close();
  });

  await t.test('at 390 x 844 nothing is wider than the viewport', async () => {
    const phone = { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
    const { page, errors } = await openPage(browser, server.url, phone);
    const wide = await page.evaluate(() =>
      [...document.querySelectorAll('body *')]
        .filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
        .map((e) => e.id || e.tagName),
    );
    assert.deepEqual(wide, []);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    assert.deepEqual(errors, []);
    await page.close();
  });
});
