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
// Once the worker's analysis of the player's song is in: the bar seeks.
async function analysed(page) {
  await page.waitForFunction(() => !document.querySelector('#progress').disabled, { timeout: 20000 });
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
    await analysed(page);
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
    await page.waitForFunction((text) => document.querySelector('#source').value === text, {}, dump).catch(() => {});
    assert.equal(await page.$eval('#source', (area) => area.value), dump);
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
      await analysed(page);
      assert.equal(await barEnd(), toolRender(looping, ...c.tool).length);
    });
  }
  await t.test('forever: the bar goes round the loop while the song plays on', async () => {
    await set('forever', true);
    await analysed(page);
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

// 33 bytes that keep the timing search busy until its work budget runs out:
// six channels on one stream that never repeats, each of its ticks an
// inline loop of 255 passes around four no-ops (some 1500 events a channel).
const busySong = new Uint8Array([
  6,
  ...Array(6).fill([15, 0]).flat(),
  0,
  0,
  0xe7,
  0xff,
  0x01,
  0xe4,
  0x00,
  0xe4,
  0x00,
  0xe4,
  0xff,
  ...Array(4).fill(0xf7),
  0xe5,
  0xe0,
  0xe5,
  0xe5,
  0x00,
]);

// Files given to the page as a drop of several at once: [{ name, bytes }].
async function drop(page, files) {
  await page.evaluate(
    (list) => {
      const data = new DataTransfer();
      for (const { name, bytes } of list) data.items.add(new File([new Uint8Array(bytes)], name));
      document
        .querySelector('main')
        .dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    },
    files.map(({ name, bytes }) => ({ name, bytes: [...bytes] })),
  );
}

test('the page answers clicks and keys within 100 ms whatever song it opens', async (t) => {
  const regressions = join(sourceDir, 'fuzz/regressions');
  writeFileSync(join(scratch, 'busy.kvt'), busySong);
  writeFileSync(join(scratch, 'all-ones.kvt'), new Uint8Array(4096).fill(0xff));
  const files = [
    join(scratch, 'busy.kvt'),
    join(scratch, 'all-ones.kvt'),
    ...readdirSync(regressions)
      .filter((n) => n.endsWith('.kvt'))
      .map((n) => join(regressions, n)),
  ];
  for (const file of files) {
    await t.test(basename(file), { timeout: 60000 }, async () => {
      const { page, errors } = await openPage(browser, server.url);
      // The demo plays as the file is opened (and the browser's sound, whose
      // first start in a browser takes a long task of its own, is running).
      await page.click('#play');
      await framePasses(page, 0);
      // How long each click and key waited for the page's thread, and every
      // task on it that took more than 50 ms, from here on.
      await page.evaluate(() => {
        window.waits = [];
        window.longTasks = [];
        for (const type of ['click', 'keydown']) {
          addEventListener(type, (event) => window.waits.push(performance.now() - event.timeStamp), true);
        }
        new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) window.longTasks.push(Math.round(entry.duration));
        }).observe({ type: 'longtask' });
      });
      await (await page.$('#open-file')).uploadFile(file);
      const name = basename(file);
      await page.waitForFunction((n) => document.querySelector('#song-name').textContent === n, {}, name);
      if (name === 'busy.kvt') {
        await page.waitForFunction(() => / unknown$/.test(document.querySelector('#time').value), { timeout: 2000 });
      }
      for (let i = 0; i < 4; i++) {
        await page.click('#play');
        await pause(150);
        await page.keyboard.press('Space');
        await pause(150);
      }
      await analysed(page);
      assert.doesNotMatch(await page.$eval('#time', (e) => e.value), /unknown/);
      const { waits, longTasks } = await page.evaluate(() => ({ waits: window.waits, longTasks: window.longTasks }));
      assert.ok(waits.length >= 8, `${waits.length} clicks and keys seen`);
      assert.ok(Math.max(...waits) < 100, `waits of ${waits.map(Math.round)} ms`);
      assert.deepEqual(
        longTasks.filter((ms) => ms >= 100),
        [],
      );
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

test('a file that is no song by its name or size is refused before it is read', async () => {
  const { page, errors } = await openPage(browser, server.url);
  await page.evaluate(() => {
    window.read = [];
    for (const method of ['arrayBuffer', 'text', 'stream', 'slice']) {
      const original = Blob.prototype[method];
      Blob.prototype[method] = function (...rest) {
        window.read.push(this.name);
        return original.apply(this, rest);
      };
    }
  });
  const song = readFileSync(join(songsDir, 'cowbell_bossa.kvt'));
  await drop(page, [
    { name: 'too-large.kvt', bytes: new Uint8Array((1 << 20) + 1) },
    { name: 'demo.wav', bytes: new Uint8Array(64) },
    { name: 'notes.txt', bytes: new TextEncoder().encode('a tune') },
    { name: 'bossa.KVT', bytes: song },
  ]);
  await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'bossa.KVT');
  const status = await page.$eval('#player-status', (e) => [e.textContent.split('\n'), e.classList.contains('error')]);
  assert.deepEqual(status, [
    [
      'too-large.kvt: too large for a song (1048577 bytes, at most 1048576)',
      'demo.wav: not a song (a song is a .kvt, .kvts or .mid file)',
      'notes.txt: not a song (a song is a .kvt, .kvts or .mid file)',
    ],
    true,
  ]);
  assert.deepEqual(await page.evaluate(() => window.read), ['bossa.KVT']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('files dropped together make a playlist that plays on, named in the tab and the Media Session', async () => {
  // The media keys and the lock screen reach the page through the handlers
  // it gives the Media Session; headless chromium has neither, so the test
  // keeps the handlers and calls them as they would.
  const keepHandlers = (page) =>
    page.evaluateOnNewDocument(() => {
      window.mediaActions = {};
      const set = MediaSession.prototype.setActionHandler;
      MediaSession.prototype.setActionHandler = function (action, handler) {
        window.mediaActions[action] = handler;
        return set.call(this, action, handler);
      };
    });
  const { page, errors } = await openPage(browser, server.url, undefined, keepHandlers);
  const shown = () =>
    page.evaluate(() => ({
      name: document.querySelector('#song-name').textContent,
      title: document.title,
      media: navigator.mediaSession.metadata?.title,
      state: navigator.mediaSession.playbackState,
      list: [...document.querySelectorAll('#playlist button')].map((b) =>
        b.getAttribute('aria-current') ? `[${b.textContent}]` : b.textContent,
      ),
      previous: !document.querySelector('#previous').disabled,
      next: !document.querySelector('#next').disabled,
    }));
  const nameIs = (name) =>
    page.waitForFunction((n) => document.querySelector('#song-name').textContent === n, {}, name);
  const empty = new Uint8Array(0); // a song of no channel, which ends at once
  await drop(page, [
    { name: 'first.kvt', bytes: empty },
    { name: 'second.kvt', bytes: empty },
    { name: 'demo.kvt', bytes: readFileSync(join(songsDir, 'demo.kvt')) },
  ]);
  await nameIs('first.kvt');
  await page.waitForFunction(() => document.title.startsWith('first.kvt'));
  assert.deepEqual(await shown(), {
    name: 'first.kvt',
    title: 'first.kvt – KVT player',
    media: 'first.kvt',
    state: 'paused',
    list: ['[first.kvt]', 'second.kvt', 'demo.kvt'],
    previous: false,
    next: true,
  });

  await page.click('#play');
  await nameIs('demo.kvt'); // the two empty songs ended, and the list played on
  await framePasses(page, 4096);
  assert.deepEqual(await shown(), {
    name: 'demo.kvt',
    title: 'demo.kvt – KVT player',
    media: 'demo.kvt',
    state: 'playing',
    list: ['first.kvt', 'second.kvt', '[demo.kvt]'],
    previous: true,
    next: false,
  });

  await page.evaluate(() => window.mediaActions.pause());
  await page.waitForFunction(() => navigator.mediaSession.playbackState === 'paused');
  await page.evaluate(() => window.mediaActions.previoustrack());
  await nameIs('second.kvt');
  await page.evaluate(() => window.mediaActions.nexttrack());
  await nameIs('demo.kvt');
  await page.evaluate(() => window.mediaActions.play());
  await page.waitForFunction(() => navigator.mediaSession.playbackState === 'playing');
  await page.click('#play'); // paused, so that the empty songs do not end and move on
  await page.click('#previous');
  await nameIs('second.kvt');
  await page.click('#playlist li:first-child button');
  await nameIs('first.kvt');
  assert.deepEqual(errors, []);
  await page.close();
});

test('once visited, the page installs and works with no network', async () => {
  const ownServer = await serve(webDir); // stopped halfway through
  const { page, errors } = await openPage(browser, ownServer.url);
  try {
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 20000 });
    const cdp = await page.createCDPSession();
    const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
    assert.deepEqual(installabilityErrors, []);

    await ownServer.close();
    await page.setOfflineMode(true);
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
    assert.equal(await page.$eval('#song-name', (e) => e.textContent), 'demo.kvt');
    await page.click('#play');
    await framePasses(page, 4096);
    await page.select('#examples', 'pixel_parade.kvts');
    await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'pixel_parade.kvt');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await ownServer.close();
  }
});

test('pressing a channel mutes it, and the worklet renders as kvt render --mute does', async (t) => {
  const { page, errors } = await openPage(browser, server.url);
  const toolMutes = execFileSync(tool, ['render', '--help'], { encoding: 'utf8' }).includes('--mute');
  if (!(await page.$eval('#channels button', (b) => !b.disabled)) || !toolMutes) {
    // Until the module has setAudible (and the tool --mute) the channels are
    // shown but cannot be pressed.
    t.skip('this build cannot mute channels');
    await page.close();
    return;
  }
  await page.click('#play');
  await framePasses(page, 4096);
  for (const channel of [2, 5]) await page.click(`#channels button:nth-child(${channel})`);
  const pressed = await page.$$eval('#channels button', (all) => all.map((b) => b.getAttribute('aria-pressed')));
  assert.deepEqual(pressed, ['false', 'true', 'false', 'false', 'true', 'false']);
  const heard = 0b101101;
  await page.waitForFunction((mask) => document.querySelector('#channels').dataset.audible === String(mask), {}, heard);

  const demo = join(songsDir, 'demo.kvt');
  const expected = toolRender(demo, '--mute', '2,5');
  const got = await page.evaluate(
    async (bytes, frames, mask) => {
      const { renderOffline } = await import('./audio.js');
      const wasm = await (await fetch('kvt.wasm')).arrayBuffer();
      const samples = await renderOffline(wasm, new Uint8Array(bytes), {}, frames, 0, mask);
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', samples.buffer));
      return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
    },
    [...readFileSync(demo)],
    expected.length,
    heard,
  );
  assert.equal(got, sha(bytesOf(expected)));
  assert.deepEqual(errors, []);
  await page.close();
});

test('the page is usable from the keyboard and fits a phone', async (t) => {
  await t.test('Tab reaches every control in order, each with a visible focus', async () => {
    const { page, errors } = await openPage(browser, server.url);
    // The channels are buttons where the module can mute them (disabled,
    // and so passed over, where it cannot).
    const channels = await page.$$eval('#channels button:enabled', (all) => all.map(() => 'BUTTON'));
    const ids = [
      'open-file',
      'play',
      'progress',
      'loops',
      'fade',
      'forever',
      'volume',
      ...channels,
      'examples',
      'assemble',
      'download-kvt',
      'download-wav',
      'source',
    ];
    const order = [];
    for (let i = 0; i <= ids.length; i++) {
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
