// The web page in a real browser (Debian's chromium, headless): what it plays,
// seeks, assembles and downloads is what the native tool gives, it starts
// sound only after a gesture, survives hostile songs, and fits a phone.
//
//   KVT_WEB_DIR=build-web/web KVT_TOOL=build/kvt KVT_SOURCE_DIR=. node --test web/test/page.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { deflateRawSync } from 'node:zlib';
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
  await cdp.send('Browser.setDownloadBehavior', {
    behavior: 'allow',
    downloadPath: folder,
    browserContextId: page.browserContext().id,
  });
  return async (name) => {
    const file = join(folder, name);
    for (let i = 0; i < 200 && !existsSync(file); i++) await pause(50);
    assert.ok(existsSync(file), `${name} downloaded`);
    return new Uint8Array(readFileSync(file));
  };
}

// The editor's text, as its view holds it (only the lines in sight are drawn).
const sourceOf = (page) =>
  page.evaluate(async () => {
    const { EditorView } = await import('./codemirror.js');
    return EditorView.findFromDOM(document.querySelector('.cm-editor')).state.doc.toString();
  });
// Whether the editor has the focus, and where its selection (or cursor)
// starts, as an offset in its text.
const cursorOf = (page) =>
  page.evaluate(async () => {
    const { EditorView } = await import('./codemirror.js');
    const view = EditorView.findFromDOM(document.querySelector('.cm-editor'));
    return [view.hasFocus, view.state.selection.main.from];
  });
// Replaces the editor's text as a paste does: select all, then the text.
async function setSource(page, text) {
  await page.focus('#source');
  await page.keyboard.down('Control');
  await page.keyboard.press('a');
  await page.keyboard.up('Control');
  await page.keyboard.sendCharacter(text);
}
const messagesOf = (page) => page.$$eval('#diagnostics li', (items) => items.map((i) => i.textContent));
// The messages once the worker's assembly has answered.
async function messagesAre(page, expected) {
  await page
    .waitForFunction(
      (want) => JSON.stringify([...document.querySelectorAll('#diagnostics li')].map((i) => i.textContent)) === want,
      { timeout: 5000 },
      JSON.stringify(expected),
    )
    .catch(() => {});
  assert.deepEqual(await messagesOf(page), expected);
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
  page.on('dialog', (dialog) => dialog.accept()); // replacing the edits of the first case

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
    await messagesAre(page, expected);

    const [, line, column] = expected[0].match(/^demo\.kvts:(\d+):(\d+):/).map(Number);
    const offset = lines.slice(0, line - 1).reduce((sum, l) => sum + l.length + 1, 0) + column - 1;
    await page.focus('#diagnostics button');
    await page.keyboard.press('Enter');
    assert.deepEqual(await cursorOf(page), [true, offset]);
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
    await page.waitForFunction(() => document.querySelector('#source-name').value === 'pixel_parade.kvts');
    assert.equal(await sourceOf(page), dump);
  });
  await t.test('an opened .mid comes in as kvt import writes it, with its remarks', async () => {
    const file = join(sourceDir, 'fuzz/corpus-midi/abc-two-voices.mid');
    await (await page.$('#open-file')).uploadFile(file);
    await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'abc-two-voices.kvt');
    const said = spawnSync(tool, ['import', 'abc-two-voices.mid', '-o', '-'], {
      cwd: dirname(file),
      encoding: 'utf8',
    });
    assert.equal(await sourceOf(page), said.stdout);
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
    assert.equal(await sourceOf(page), text);
    await page.click('#download-kvt');
    assert.deepEqual(await fetched('dropped.kvt'), new Uint8Array(readFileSync(join(songsDir, 'cowbell_bossa.kvt'))));
  });
  assert.deepEqual(errors, []);
  await page.close();
});

// A short song for the editor's tests, and how its words are highlighted.
const TUNE = [
  '; a tune',
  'tpq 24',
  'channel lead',
  '    tempo 120 instrument 3',
  '    repeat verse 2',
  '    end',
  'verse:',
  '    c5:1/8 d5 r:1/4 // the end',
  '    end',
].join('\n');
const TUNE_WORDS = [
  ['kvt-comment', '; a tune'],
  ['kvt-directive', 'tpq'],
  ['kvt-number', '24'],
  ['kvt-directive', 'channel'],
  ['kvt-label', 'lead'],
  ['kvt-command', 'tempo'],
  ['kvt-number', '120'],
  ['kvt-command', 'instrument'],
  ['kvt-number', '3'],
  ['kvt-command', 'repeat'],
  ['kvt-number', '2'],
  ['kvt-directive', 'end'],
  ['kvt-label', 'verse:'],
  ['kvt-note', 'c5:1/8'],
  ['kvt-note', 'd5'],
  ['kvt-note', 'r:1/4'],
  ['kvt-comment', '// the end'],
  ['kvt-directive', 'end'],
];

// What kvt asm says of a source saved as `name`, one message a line.
function asmMessages(text, name) {
  const folder = mkdtempSync(join(scratch, 'asm-'));
  writeFileSync(join(folder, name), text);
  const asm = spawnSync(tool, ['asm', name, '-o', 'out.kvt'], { cwd: folder, encoding: 'utf8' });
  return asm.stderr.trimEnd().split('\n').filter(Boolean);
}

// Moves the editor's cursor to the end of its text.
async function cursorToEnd(page) {
  await page.focus('#source');
  await page.keyboard.down('Control');
  await page.keyboard.press('End');
  await page.keyboard.up('Control');
}
async function pressWithControl(page, key) {
  await page.keyboard.down('Control');
  await page.keyboard.press(key);
  await page.keyboard.up('Control');
}
// Waits for the next assembly: the messages are emptied first, and every
// assembly writes them anew.
async function nextAssembly(page, action) {
  await page.$eval('#diagnostics', (list) => list.replaceChildren());
  await action();
  await page.waitForFunction(() => document.querySelector('#diagnostics li') !== null, { timeout: 5000 });
  return messagesOf(page);
}
const nameIs = (page, name) =>
  page.waitForFunction((n) => document.querySelector('#song-name').textContent === n, { timeout: 5000 }, name);

test('the editor highlights, marks errors, and answers the keyboard', async (t) => {
  const { page, errors } = await openPage(browser, server.url);
  page.on('dialog', (dialog) => dialog.accept());

  await t.test('commands, directives, notes, labels, numbers and comments are highlighted', async () => {
    await setSource(page, TUNE);
    assert.equal(await sourceOf(page), TUNE);
    const words = await page.$$eval('.cm-content [class^="kvt-"]', (spans) =>
      spans.map((span) => [span.className, span.textContent]),
    );
    assert.deepEqual(words, TUNE_WORDS);
  });

  await t.test('an error is underlined at its place, its message on hover and in the list', async () => {
    const bad = TUNE.replace('instrument 3', 'instrument 30');
    const expected = asmMessages(bad, 'demo.kvts');
    assert.equal(expected.length, 1);
    const shown = await nextAssembly(page, () => setSource(page, bad)); // assembled as typing pauses
    assert.deepEqual(shown, expected);
    const [, line, column] = expected[0].match(/^demo\.kvts:(\d+):(\d+):/).map(Number);
    const mark = await page.$eval('.cm-lintRange-error', (e) => e.textContent);
    assert.equal(mark, '30');
    const offset = await page.evaluate(async () => {
      const { EditorView } = await import('./codemirror.js');
      const view = EditorView.findFromDOM(document.querySelector('.cm-editor'));
      const at = view.posAtDOM(document.querySelector('.cm-lintRange-error'));
      const row = view.state.doc.lineAt(at);
      return [row.number, at - row.from + 1];
    });
    assert.deepEqual(offset, [line, column]);
    await page.hover('.cm-lintRange-error');
    await page.waitForSelector('.cm-tooltip-lint', { timeout: 3000 });
    assert.match(await page.$eval('.cm-tooltip-lint', (e) => e.textContent), /instrument takes 0 to 16, got 30/);
    assert.equal(await page.$eval('#song-name', (e) => e.textContent), 'demo.kvt', 'the player keeps its song');

    // F8 selects the next marked word.
    await page.focus('#source');
    await pressWithControl(page, 'Home');
    await page.keyboard.press('F8');
    const at =
      bad
        .split('\n')
        .slice(0, line - 1)
        .reduce((sum, l) => sum + l.length + 1, 0) +
      column -
      1;
    assert.deepEqual(await cursorOf(page), [true, at]);
  });

  await t.test('with live assembling off, typing does not assemble and Ctrl+Enter does', async () => {
    await page.click('#live');
    await setSource(page, TUNE);
    await pause(1500);
    assert.match((await messagesOf(page))[0], /instrument takes/, 'not assembled yet');
    const shown = await nextAssembly(page, () => pressWithControl(page, 'Enter'));
    assert.deepEqual(shown, [`Assembled: ${tuneBytes().length} bytes.`]);
    assert.equal(await sourceOf(page), TUNE, 'Ctrl+Enter adds no line');
  });

  await t.test('undo reaches back across an assembly', async () => {
    await cursorToEnd(page);
    await page.keyboard.type(' ; more');
    await nextAssembly(page, () => pressWithControl(page, 'Enter'));
    await pressWithControl(page, 'z');
    assert.equal(await sourceOf(page), TUNE);
  });

  await t.test('Tab indents, and Escape then Tab leaves the editor', async () => {
    await cursorToEnd(page);
    await page.keyboard.press('Home');
    await page.keyboard.press('Tab');
    assert.ok((await sourceOf(page)).endsWith('\n        end'), 'the last line indented by four more');
    assert.equal((await cursorOf(page))[0], true);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Tab');
    assert.equal((await cursorOf(page))[0], false);
    await pressWithControl(page, 'z');
  });

  await t.test('Ctrl+F finds a word', async () => {
    await page.focus('#source');
    await pressWithControl(page, 'f');
    await page.waitForSelector('.cm-search input[name=search]');
    await page.keyboard.type('verse');
    await page.keyboard.press('Enter');
    const found = await page.evaluate(async () => {
      const { EditorView } = await import('./codemirror.js');
      const { state } = EditorView.findFromDOM(document.querySelector('.cm-editor'));
      return state.sliceDoc(state.selection.main.from, state.selection.main.to);
    });
    assert.equal(found, 'verse');
  });
  assert.deepEqual(errors, []);
  await page.close();
});

// The bytes kvt asm makes of the short song.
function tuneBytes() {
  const folder = mkdtempSync(join(scratch, 'tune-'));
  writeFileSync(join(folder, 'tune.kvts'), TUNE);
  execFileSync(tool, ['asm', 'tune.kvts', '-o', 'tune.kvt'], { cwd: folder });
  return readFileSync(join(folder, 'tune.kvt'));
}

test('assembling as one types keeps the song playing where it is', async (t) => {
  const demo = readFileSync(join(sourceDir, 'songs/demo.kvts'), 'utf8');
  const cases = [
    { name: 'an edit that keeps the length plays on from the same time', text: demo.replace('volume 96', 'volume 80') },
    { name: 'a song shorter than the position plays from its start', text: TUNE },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page, errors } = await openPage(browser, server.url);
      await page.click('#play');
      await framePasses(page, 3 * SAMPLE_RATE);
      const before = await frameOf(page);
      const shown = await nextAssembly(page, () => setSource(page, c.text));
      assert.match(shown.at(-1), /^Assembled: \d+ bytes\.$/);
      await pause(300); // the worklet's report from the new song
      const after = await frameOf(page);
      const length = Number(await page.$eval('#progress', (bar) => bar.max));
      if (length > before) assert.ok(after >= before, `at ${after}, not back before ${before}`);
      else assert.ok(after < length, `at ${after}, inside the new song of ${length} frames`);
      assert.equal(await playLabel(page), 'Pause', 'still playing');
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

test('edits are kept, and not replaced without asking', async (t) => {
  const { page, errors } = await openPage(browser, server.url);
  const fetched = await downloads(page);
  const demo = readFileSync(join(sourceDir, 'songs/demo.kvts'), 'utf8');
  const answers = [];
  const asked = [];
  page.on('dialog', (dialog) => {
    asked.push(dialog.message());
    if (answers.shift()) dialog.accept();
    else dialog.dismiss();
  });
  const exampleShown = () => page.$eval('#examples', (select) => select.value);

  await t.test('the edited text comes back after a reload', async () => {
    await cursorToEnd(page);
    await page.keyboard.type('\n; mine');
    await pause(600);
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal(await sourceOf(page), `${demo}\n; mine`);
    assert.equal(await page.$eval('#source-name', (e) => e.value), 'demo.kvts');
    assert.equal(await exampleShown(), 'demo.kvts');
  });

  await t.test('choosing an example over edits asks first', async () => {
    answers.push(false);
    await page.select('#examples', 'pixel_parade.kvts');
    assert.equal(asked.length, 1);
    assert.match(asked[0], /demo\.kvts has edits/);
    assert.equal(await sourceOf(page), `${demo}\n; mine`, 'kept when the answer is no');
    assert.equal(await exampleShown(), 'demo.kvts');
    answers.push(true);
    await page.select('#examples', 'pixel_parade.kvts');
    await nameIs(page, 'pixel_parade.kvt');
    assert.equal(await sourceOf(page), readFileSync(join(sourceDir, 'songs/pixel_parade.kvts'), 'utf8'));
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal(await exampleShown(), 'pixel_parade.kvts', 'a reload keeps the example');
  });

  await t.test('after a file is opened the list shows no example, and the demo can be chosen again', async () => {
    await (await page.$('#open-file')).uploadFile(join(songsDir, 'cowbell_bossa.kvt'));
    await nameIs(page, 'cowbell_bossa.kvt');
    // The editor takes the song's source once the worker has disassembled it.
    await page.waitForFunction(() => document.querySelector('#source-name').value === 'cowbell_bossa.kvts');
    assert.equal(await exampleShown(), '');
    await page.select('#examples', 'demo.kvts');
    await nameIs(page, 'demo.kvt');
    assert.equal(await sourceOf(page), demo);
    assert.equal(asked.length, 2, 'nothing edited, nothing asked');
  });

  await t.test('a new song is untitled until it is named, and downloads by its name', async () => {
    await page.click('#new-song');
    assert.equal(await page.$eval('#source-name', (e) => e.value), 'untitled.kvts');
    await nextAssembly(page, () => setSource(page, TUNE));
    await nameIs(page, 'untitled.kvt');
    await page.$eval('#source-name', (input) => {
      input.value = 'tune';
      input.dispatchEvent(new Event('change'));
    });
    assert.equal(await page.$eval('#source-name', (e) => e.value), 'tune.kvts');
    await nameIs(page, 'tune.kvt');
    await page.click('#download-kvt');
    assert.deepEqual(await fetched('tune.kvt'), new Uint8Array(tuneBytes()));
  });
  assert.deepEqual(errors, []);
  await page.close();
});

// A link's fragment for a song, as the page writes it.
async function linkOf(name, source) {
  const packed = deflateRawSync(Buffer.from(source)).toString('base64url');
  return `${new URLSearchParams({ name })}&source=${packed}`;
}

test('a song goes by link', async (t) => {
  const demo = readFileSync(join(sourceDir, 'songs/demo.kvts'), 'utf8');

  await t.test('a copied link opens the edited song in a new page', async () => {
    const { page, errors } = await openPage(browser, server.url);
    await cursorToEnd(page);
    await page.keyboard.type('\n; shared');
    await page.click('#copy-link');
    await page.waitForFunction(() => document.querySelector('#editor-status').textContent !== '');
    const link = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(link, page.url());
    assert.match(link, /#name=demo\.kvts&source=[\w-]+$/);
    const opened = await openPage(browser, link);
    assert.equal(await sourceOf(opened.page), `${demo}\n; shared`);
    await nameIs(opened.page, 'demo.kvt');
    assert.equal(new URL(opened.page.url()).hash, '', 'the link leaves the address');
    assert.deepEqual([...errors, ...opened.errors], []);
    await opened.page.close();

    // Edits made after the copy are what a reload brings back, not the link's song.
    await cursorToEnd(page);
    await page.keyboard.type(' and more');
    await pause(600);
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal(await sourceOf(page), `${demo}\n; shared and more`);
    await page.close();
  });

  const links = [
    { name: 'an example by its name', hash: '#example=pixel_parade.kvts', song: 'pixel_parade.kvt' },
    { name: 'an unknown example', hash: '#example=nothing.kvts', song: 'demo.kvt', says: /not one of the examples/ },
    { name: 'a damaged song', hash: '#name=x.kvts&source=%21%21', song: 'demo.kvt', says: /damaged/ },
    {
      name: 'a song that unpacks to more than 1 MiB',
      hash: `#name=x.kvts&source=${deflateRawSync(Buffer.alloc(2 << 20)).toString('base64url')}`,
      song: 'demo.kvt',
      says: /larger than 1048576 bytes/,
    },
    { name: 'a song with a path for a name', hash: `#${await linkOf('../../a/b', TUNE)}`, song: '.._.._a_b.kvt' },
  ];
  for (const l of links) {
    await t.test(`a link to ${l.name}`, async () => {
      const { page, errors } = await openPage(browser, server.url + l.hash);
      await nameIs(page, l.song);
      const status = await page.$eval('#editor-status', (e) => e.textContent);
      if (l.says) assert.match(status, l.says);
      else assert.equal(status, '');
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  await t.test('a song too large for a link is refused with a message', async () => {
    const { page, errors } = await openPage(browser, server.url);
    const noise = Array.from({ length: 1500 }, () => `; ${randomBytes(48).toString('base64')}`).join('\n');
    await setSource(page, noise);
    await page.click('#copy-link');
    await page.waitForFunction(() => document.querySelector('#editor-status').classList.contains('error'));
    assert.match(await page.$eval('#editor-status', (e) => e.textContent), /at most 65536 characters/);
    assert.equal(new URL(page.url()).hash, '');
    assert.deepEqual(errors, []);
    await page.close();
  });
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

// A song source of `size` characters at most: one channel of a bar a line,
// eight notes that never settle into a loop the analysis could stop at.
function longSource(size) {
  const lines = ['tpq 24', 'channel lead', '    tempo 120', '    instrument 12'];
  const notes = ['c4', 'e4', 'g4', 'c5', 'b4', 'g4', 'e4', 'd4'];
  let length = lines.join('\n').length + '\n    end\n'.length;
  for (let bar = 0; ; bar++) {
    const line = `    ${notes.map((n) => `${n}:1/16`).join(' ')}   ; bar ${bar}`;
    if (length + line.length + 1 > size) break;
    lines.push(line);
    length += line.length + 1;
  }
  return `${lines.join('\n')}\n    end\n`;
}

// A format-1 MIDI file of `tracks` tracks of `notes` notes each, their keys
// drawn at random (so that the import finds no phrase to shorten them).
function midiFile(tracks, notes) {
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'latin1');
    head.writeUInt32BE(body.length, 4);
    return Buffer.concat([head, body]);
  };
  const header = Buffer.alloc(6);
  header.writeUInt16BE(1, 0);
  header.writeUInt16BE(tracks, 2);
  header.writeUInt16BE(96, 4); // ticks a quarter note
  const parts = [chunk('MThd', header)];
  for (let track = 0; track < tracks; track++) {
    const events = [0x00, 0xc0 | track, track * 8]; // a programme of its own
    let seed = track + 1;
    for (let i = 0; i < notes; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const key = 36 + track * 12 + ((seed >>> 16) % 24);
      events.push(0x00, 0x90 | track, key, 96, 0x08, 0x80 | track, key, 0); // an eighth of a quarter each
    }
    events.push(0x00, 0xff, 0x2f, 0x00);
    parts.push(chunk('MTrk', Buffer.from(events)));
  }
  return Buffer.concat(parts);
}

// Once the editor has the whole of a text of `length` characters in (a long
// one comes in parts, read-only until then).
async function editorFilled(page, length, timeout = 30000) {
  await page.waitForFunction(
    async (length) => {
      const { EditorView } = await import('./codemirror.js');
      const { state } = EditorView.findFromDOM(document.querySelector('.cm-editor'));
      return !state.readOnly && state.doc.length === length;
    },
    { timeout },
    length,
  );
}

// The SHA-256 of the editor's text (as UTF-8), worked out in the page: a
// long text is not carried out of it.
const editorDigest = (page) =>
  page.evaluate(async () => {
    const { EditorView } = await import('./codemirror.js');
    const { state } = EditorView.findFromDOM(document.querySelector('.cm-editor'));
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(state.doc.toString()));
    return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
  });

test('the page answers clicks and keys within 100 ms whatever song it opens', async (t) => {
  const regressions = join(sourceDir, 'fuzz/regressions');
  writeFileSync(join(scratch, 'busy.kvt'), busySong);
  writeFileSync(join(scratch, 'all-ones.kvt'), new Uint8Array(4096).fill(0xff));
  // Large files of each kind the page takes, each just under its 1 MiB
  // limit: a source, a MIDI file, and a song whose disassembly runs to
  // some 50 million characters. What the editor then holds is what the
  // tool makes of them.
  const MIB = 1 << 20;
  writeFileSync(join(scratch, 'long-source.kvts'), longSource(MIB - 1024));
  writeFileSync(join(scratch, 'many-notes.mid'), midiFile(4, 30000));
  writeFileSync(join(scratch, 'long-song.kvts'), longSource(5 * MIB));
  const toolText = (...command) =>
    execFileSync(tool, command, { cwd: scratch, encoding: 'utf8', stdio: 'pipe', maxBuffer: 1 << 27 });
  toolText('asm', 'long-song.kvts', '-o', 'long-song.kvt');
  const editorText = {
    'long-source.kvts': () => readFileSync(join(scratch, 'long-source.kvts'), 'utf8'),
    'many-notes.mid': () => toolText('import', 'many-notes.mid', '-o', '-'),
    'long-song.kvt': () => toolText('dump', 'long-song.kvt'),
  };
  const files = [
    join(scratch, 'busy.kvt'),
    join(scratch, 'all-ones.kvt'),
    ...Object.keys(editorText).map((name) => join(scratch, name)),
    ...readdirSync(regressions)
      .filter((n) => n.endsWith('.kvt'))
      .map((n) => join(regressions, n)),
  ];
  // One opening of the file while the demo plays: how long each click and
  // key waited, and the page's long tasks.
  const openWhilePlaying = async (file) => {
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
    const song = name.replace(/\.(?:kvts|mid)$/, '.kvt');
    await page.waitForFunction((n) => document.querySelector('#song-name').textContent === n, {}, song);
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
    const text = editorText[name]?.();
    if (text !== undefined) await editorFilled(page, text.length);
    const { waits, longTasks } = await page.evaluate(() => ({ waits: window.waits, longTasks: window.longTasks }));
    assert.ok(waits.length >= 8, `${waits.length} clicks and keys seen`);
    // (Reading the text back takes a long task of its own.)
    if (text !== undefined) assert.equal(await editorDigest(page), sha(Buffer.from(text)), 'the whole text');
    assert.deepEqual(errors, []);
    await page.close();
    return { waits, longTasks: longTasks.filter((ms) => ms >= 100) };
  };
  for (const file of files) {
    await t.test(basename(file), { timeout: 120000 }, async () => {
      let seen = await openWhilePlaying(file);
      // A machine busy with other work can hold up the page's thread once;
      // the page itself must answer in time on a second opening.
      if (Math.max(...seen.waits) >= 100 || seen.longTasks.length > 0) seen = await openWhilePlaying(file);
      assert.ok(Math.max(...seen.waits) < 100, `waits of ${seen.waits.map(Math.round)} ms`);
      assert.deepEqual(seen.longTasks, []);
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
      'demo.wav: not a song (a song is a .kvt, .kvts, .mid or .midi file)',
      'notes.txt: not a song (a song is a .kvt, .kvts, .mid or .midi file)',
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

test("the Media Session knows the song's place and seeks it; a song that ended replays from its start", async (t) => {
  // The handlers and the places the page gives the Media Session are kept
  // (as in the playlist's test); `holdAnalysis` keeps the worker's analysis
  // from ever answering, so that a song's length stays unknown.
  const keepSession = (page) =>
    page.evaluateOnNewDocument(() => {
      window.mediaActions = {};
      window.places = [];
      const set = MediaSession.prototype.setActionHandler;
      MediaSession.prototype.setActionHandler = function (action, handler) {
        window.mediaActions[action] = handler;
        return set.call(this, action, handler);
      };
      const place = MediaSession.prototype.setPositionState;
      MediaSession.prototype.setPositionState = function (state) {
        window.places.push(state ?? null);
        return place.call(this, state);
      };
      const post = Worker.prototype.postMessage;
      Worker.prototype.postMessage = function (message, ...rest) {
        if (window.holdAnalysis && message?.type === 'analyse') return undefined;
        return post.call(this, message, ...rest);
      };
    });
  const { page, errors } = await openPage(browser, server.url, undefined, keepSession);
  const lastPlace = () => page.evaluate(() => window.places.at(-1));
  const demoLength = await page.$eval('#progress', (bar) => Number(bar.max));

  await t.test("the place is the bar's, and seekto moves the song", async () => {
    assert.deepEqual(await lastPlace(), { duration: demoLength / SAMPLE_RATE, playbackRate: 1, position: 0 });
    await page.click('#play');
    await framePasses(page, SAMPLE_RATE);
    await page.click('#play');
    await page.waitForFunction(() => navigator.mediaSession.playbackState === 'paused');
    await page.evaluate(() => window.mediaActions.seekto({ action: 'seekto', seekTime: 30.5 }));
    await frameIs(page, 30.5 * SAMPLE_RATE);
    await page.waitForFunction(() => window.places.at(-1)?.position === 30.5);
    assert.equal((await lastPlace()).duration, demoLength / SAMPLE_RATE);
  });

  await t.test('a song that ends before its length is known plays again from its start', async () => {
    writeFileSync(
      join(scratch, 'short.kvts'),
      'tpq 24\nchannel a\n    tempo 120\n    instrument 12\n    c4:1/4 e4:1/4\n    end\n',
    );
    execFileSync(tool, ['asm', 'short.kvts'], { cwd: scratch, stdio: 'pipe' });
    await page.evaluate(() => {
      window.holdAnalysis = true;
    });
    await (await page.$('#open-file')).uploadFile(join(scratch, 'short.kvt'));
    await page.waitForFunction(() => document.querySelector('#song-name').textContent === 'short.kvt');
    assert.equal(await lastPlace(), null, 'no place while the length is unknown');
    await page.click('#play');
    await framePasses(page, SAMPLE_RATE); // 1.03 s long
    await page.waitForFunction(() => document.querySelector('#play').getAttribute('aria-label') === 'Play');
    const end = await frameOf(page);
    await page.click('#play');
    await page.waitForFunction((last) => Number(document.querySelector('#progress').dataset.frame) < last, {}, end);
    await framePasses(page, SAMPLE_RATE / 2);
    assert.match(await page.$eval('#time', (e) => e.value), / unknown$/);
  });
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
    // Each test page has a browser context of its own, which is incognito,
    // where nothing installs; anything else is the page's.
    assert.deepEqual(
      installabilityErrors.filter((e) => e.errorId !== 'in-incognito'),
      [],
    );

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

test('pressing a channel mutes it, and the worklet renders as kvt render --mute does', async () => {
  const { page, errors } = await openPage(browser, server.url);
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
    // The six channels are buttons (each mutes its channel).
    const channels = Array(6).fill('BUTTON');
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
      'source-name',
      'new-song',
      'copy-link',
      'assemble',
      'live',
      'download-kvt',
      'download-wav',
      'download-mid',
      'source',
    ];
    const order = [];
    for (let i = 0; i < ids.length; i++) {
      await page.keyboard.press('Tab');
      order.push(
        await page.evaluate(() => {
          const e = document.activeElement;
          const ring =
            e.id === 'open-file'
              ? document.querySelector('label[for=open-file]')
              : e.id === 'source'
                ? e.closest('.source')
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
    // The editor's lines scroll inside it, so they may be wider.
    const wide = await page.evaluate(() =>
      [...document.querySelectorAll('body *')]
        .filter((e) => !e.parentElement.closest('.cm-scroller'))
        .filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
        .map((e) => e.id || e.tagName),
    );
    assert.deepEqual(wide, []);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    assert.deepEqual(errors, []);
    await page.close();
  });
});

test('a browser without WebAssembly SIMD is told so on the page', async () => {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(() => {
    WebAssembly.validate = () => false; // as a browser older than those the README names answers
  });
  await page.goto(server.url);
  const status = await page.waitForFunction(() => document.querySelector('#player-status.error')?.textContent, {
    timeout: 20000,
  });
  assert.match(await status.jsonValue(), /no WebAssembly SIMD/);
  await page.close();
});
