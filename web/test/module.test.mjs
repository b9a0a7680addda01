// The JavaScript module of the web build under Node, against the native
// tool: renders, seeks, the assembler and the disassembler give what kvt
// render --engine, kvt asm and kvt dump give.
//
//   KVT_WEB_DIR=build-web/web KVT_TOOL=build/kvt KVT_SOURCE_DIR=. node --test web/test/module.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const sourceDir = resolve(process.env.KVT_SOURCE_DIR ?? '.');
const webDir = resolve(process.env.KVT_WEB_DIR ?? join(sourceDir, 'build-web/web'));
const tool = resolve(process.env.KVT_TOOL ?? join(sourceDir, 'build/kvt'));
const songsDir = join(dirname(tool), 'songs'); // the bundled songs, assembled by the native build
const scratch = mkdtempSync(join(tmpdir(), 'kvt-module-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));

const { default: createKvt, KvtError } = await import(pathToFileURL(join(webDir, 'kvt.js')).href);
const wasmBinary = readFileSync(join(webDir, 'kvt.wasm'));
const kvt = await createKvt({ wasmBinary });

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const bytesOf = (samples) => new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
const run = (args) => spawnSync(tool, args, { encoding: 'utf8', maxBuffer: 1 << 28 });

// The samples kvt render --engine writes (raw, signed 16-bit, this machine's order).
function toolRender(song, ...options) {
  const out = join(scratch, `${basename(song)}-${options.join('_')}.raw`);
  execFileSync(tool, ['render', '--engine', '-q', song, '-o', out, ...options]);
  return new Int16Array(new Uint8Array(readFileSync(out)).buffer);
}

// The whole song through the module, in pieces of `piece` frames.
function moduleRender(song, piece) {
  const parts = [];
  let total = 0;
  for (;;) {
    const part = song.render(piece);
    assert.ok(part.length <= piece);
    if (part.length === 0) break;
    parts.push(part);
    total += part.length;
  }
  const all = new Int16Array(total);
  let at = 0;
  for (const part of parts) {
    all.set(part, at);
    at += part.length;
  }
  return all;
}

const demo = join(songsDir, 'demo.kvt');
const looping = join(songsDir, 'pixel_parade.kvt');

test('a song renders as kvt render --engine renders it', async (t) => {
  const cases = [
    { name: 'the demo song to its end', file: demo, options: {}, tool: [] },
    { name: 'a looping song, two passes and the fade', file: looping, options: {}, tool: [] },
    {
      name: 'a looping song, one pass and a short fade',
      file: looping,
      options: { loops: 1, fadeMs: 1500 },
      tool: ['--loops', '1', '--fade', '1.5'],
    },
    {
      name: 'a looping song without a fade',
      file: looping,
      options: { loops: 1, fadeMs: 0 },
      tool: ['--loops', '1', '--fade', '0'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const expected = toolRender(c.file, ...c.tool);
      const song = kvt.open(readFileSync(c.file), c.options);
      const got = moduleRender(song, 1000);
      assert.equal(got.length, expected.length);
      assert.equal(song.info.length, expected.length);
      assert.equal(sha(bytesOf(got)), sha(bytesOf(expected)));
      assert.equal(song.position, expected.length);
      assert.equal(song.render(64).length, 0, 'nothing after the end');
      song.close();
    });
  }

  await t.test('floats are the same samples over 32768, by renderFloat and renderInto', () => {
    const expected = toolRender(demo);
    const pieces = [
      (song) => song.renderFloat(300),
      (song) => {
        const block = new Float32Array(128); // a worklet's quantum
        return block.subarray(0, song.renderInto(block));
      },
    ];
    for (const piece of pieces) {
      const song = kvt.open(readFileSync(demo));
      let at = 0;
      for (let floats; (floats = piece(song)).length > 0; at += floats.length) {
        for (let i = 0; i < floats.length; i++) {
          if (floats[i] * 32768 !== expected[at + i]) assert.fail(`frame ${at + i} differs`);
        }
      }
      assert.equal(at, expected.length);
      song.close();
    }
  });

  await t.test('a song played for ever never ends', () => {
    const song = kvt.open(readFileSync(looping), { forever: true });
    assert.equal(song.info.length, Infinity);
    const expected = toolRender(looping, '--seconds', '80'); // no fade: as played for ever
    song.seek(expected.length - 1000);
    const tail = song.render(1000);
    assert.deepEqual(tail, expected.subarray(expected.length - 1000));
    assert.equal(song.render(5000).length, 5000);
    song.close();
  });
});

test('the module works on after its memory grows', () => {
  const block = new Float32Array(128);
  const early = kvt.open(readFileSync(demo));
  early.renderInto(block); // its view of the memory, from before the growth
  // 2^24 frames at once: a 64 MiB buffer, more than the module starts with.
  const forever = kvt.open(readFileSync(looping), { forever: true });
  assert.equal(forever.render(1 << 24).length, 1 << 24);
  const song = kvt.open(readFileSync(demo));
  const whole = song.render(song.info.length + 1);
  assert.equal(sha(bytesOf(whole)), sha(bytesOf(toolRender(demo))));
  for (const played of [song, early]) {
    played.seek(44100 * 10);
    played.renderInto(block);
    assert.deepEqual(
      Array.from(block, (f) => f * 32768),
      Array.from(whole.subarray(441000, 441128)),
    );
  }
  assert.equal(kvt.assemble(kvt.disassemble(readFileSync(demo)).source).ok, true);
  forever.close();
  song.close();
  early.close();
});

test('a seek gives the samples of an uninterrupted render', async (t) => {
  // Forward and back, on and off block edges; in the looping song also
  // into its second pass and its fade, and back out of the fade.
  const fadeStart = (5818 + 2 * 13781) * 128;
  const songs = [
    { file: demo, targets: [0, 1, 127, 128, 129, 44100 * 3 + 17, 5000, 2872310, 44100 * 30 + 1, 3] },
    { file: looping, targets: [fadeStart - 3, fadeStart + 44100, 2 * 1000000 + 7, fadeStart + 1] },
  ];
  for (const { file, targets } of songs) {
    const whole = toolRender(file);
    const song = kvt.open(readFileSync(file));
    for (const frame of targets) {
      await t.test(`${basename(file)} to frame ${frame}`, () => {
        song.seek(frame);
        assert.equal(song.position, frame);
        const got = song.render(2000);
        assert.deepEqual(got, whole.subarray(frame, frame + 2000));
        assert.equal(song.position, frame + got.length);
      });
    }
    await t.test(`${basename(file)} past the end`, () => {
      song.seek(whole.length + 100000);
      assert.equal(song.position, whole.length);
      assert.equal(song.render(10).length, 0);
      song.seek(whole.length - 5);
      assert.deepEqual(song.render(10), whole.subarray(whole.length - 5));
    });
    song.close();
  }
});

test('the facts of a song are those kvt info finds', () => {
  const ends = kvt.open(readFileSync(demo)).info;
  assert.equal(ends.ending, 'ends');
  assert.equal(ends.channels, 6);
  assert.equal(ends.songEnd, ends.length);
  assert.deepEqual(ends.instruments, [
    'sampled-square',
    'sampled-triangle',
    'kick',
    'snare',
    'closed-hihat',
    'open-hihat',
    'clap',
    'piano',
    'bass-pluck',
  ]);

  // kvt info: "it loops: from 0:16.887 (block 5818 ...), every 0:39.999 (13781 blocks ...)"
  const loops = kvt.open(readFileSync(looping)).info;
  assert.equal(loops.ending, 'loops');
  assert.equal(loops.loopStart, 5818 * 128);
  assert.equal(loops.loopLength, 13781 * 128);
  assert.equal(loops.length, loops.loopStart + 2 * loops.loopLength + 5 * 44100);

  const info = run(['info', demo]).stdout;
  for (const name of ends.instruments) assert.match(info, new RegExp(`\\b${name}\\b`));
  assert.equal(kvt.version, '1.2.0');
  assert.equal(kvt.instrumentName(0), 'square');
  for (const index of [-1, 17, 1.5, '3', undefined]) assert.equal(kvt.instrumentName(index), null);
});

test('channel levels follow the song', () => {
  const song = kvt.open(readFileSync(demo));
  const levels = song.levels();
  assert.ok(levels instanceof Uint8Array);
  assert.equal(levels.length, 6);
  assert.deepEqual(levels, new Uint8Array(6), 'silent before the first note');
  song.seek(44100 * 20); // the A section: the lead, the chords, the bass and the drums sound
  song.render(128);
  assert.ok(song.levels().filter((level) => level > 0).length >= 4, String(song.levels()));
  song.seek(0);
  assert.deepEqual(song.levels(), new Uint8Array(6), 'silent again after a seek back to the start');
  song.close();
});

// The samples added as the engine mixes them: 16 bits, wrapping.
const addWrapping = (sum, part, sign) => {
  assert.equal(sum.length, part.length);
  return sum.map((value, i) => value + sign * part[i]);
};

test('the channels heard: stems add up to the mix, and the set changes mid-song', () => {
  const song = kvt.open(readFileSync(looping), { loops: 1, fadeMs: 0 });
  const frames = 44100 * 20;
  const heard = (mask) => {
    song.setAudible(mask);
    song.seek(0);
    return song.render(frames);
  };
  const mix = heard(63);
  let sum = new Int16Array(frames);
  for (let c = 0; c < 6; c++) {
    const stem = heard(1 << c);
    assert.deepEqual(bytesOf(stem), bytesOf(toolRender(looping, '--solo', `${c + 1}`, '--seconds', '20')));
    sum = addWrapping(sum, stem, 1);
  }
  assert.deepEqual(bytesOf(sum), bytesOf(mix));

  // Channel 5 left out from the 1000th block on: the frames before are the
  // mix, those after the mix without its stem; a seek keeps the set.
  const without = addWrapping(mix, heard(1 << 4), -1);
  song.setAudible(63);
  song.seek(0);
  const before = song.render(1000 * 128);
  song.setAudible(63 & ~(1 << 4));
  const after = song.render(frames - 1000 * 128);
  assert.deepEqual(bytesOf(before), bytesOf(mix.subarray(0, 1000 * 128)));
  assert.deepEqual(bytesOf(after), bytesOf(without.subarray(1000 * 128)));
  song.seek(12345);
  assert.deepEqual(bytesOf(song.render(44100)), bytesOf(without.subarray(12345, 12345 + 44100)));

  for (const mask of [64, -1, 1.5, '3', undefined]) {
    assert.throws(
      () => song.setAudible(mask),
      (e) => e instanceof KvtError && e.code === 'argument',
    );
  }
  song.close();
  assert.throws(() => song.setAudible(63), KvtError);
});

test('the assembler gives the bytes and the errors of kvt asm', async (t) => {
  const sources = readdirSync(join(sourceDir, 'songs')).filter((name) => name.endsWith('.kvts'));
  assert.ok(sources.length > 0);
  for (const name of sources) {
    await t.test(`songs/${name}`, () => {
      const result = kvt.assemble(readFileSync(join(sourceDir, 'songs', name), 'utf8'));
      assert.equal(result.ok, true);
      assert.deepEqual(
        result.diagnostics.filter((d) => !d.warning),
        [],
      );
      assert.deepEqual(result.bytes, new Uint8Array(readFileSync(join(songsDir, name.replace(/s$/, '')))));
    });
  }
  const bad = [
    { name: 'an unknown word', source: 'channel a\n  bogus 3\n  end\n', line: 2, column: 3 },
    { name: 'an operand out of range', source: 'channel a\n\tvolume 300 end\n', line: 2, column: 9 },
    { name: 'an unknown label', source: 'channel a\n    jump nowhere\n', line: 2, column: 10 },
    { name: 'non-ASCII text before the error', source: '; é ü\nchannel a\n  c4 ♪\n', line: 3 },
  ];
  for (const c of bad) {
    await t.test(`a bad line: ${c.name}`, () => {
      const file = join(scratch, 'bad.kvts');
      writeFileSync(file, c.source);
      const asm = run(['asm', file, '-o', join(scratch, 'bad.kvt')]);
      assert.equal(asm.status, 1);
      const result = kvt.assemble(c.source);
      assert.equal(result.ok, false);
      assert.equal(result.bytes, null);
      const first = result.diagnostics.find((d) => !d.warning);
      assert.equal(first.line, c.line);
      if (c.column !== undefined) assert.equal(first.column, c.column);
      const printed = result.diagnostics.map((d) => kvt.formatDiagnostic(file, d)).join('\n');
      assert.equal(printed, asm.stderr.trimEnd());
    });
  }
});

test('the disassembler gives the source kvt dump prints', async (t) => {
  const regressions = join(sourceDir, 'fuzz/regressions');
  const files = [
    ...readdirSync(songsDir)
      .filter((n) => n.endsWith('.kvt'))
      .map((n) => join(songsDir, n)),
    ...readdirSync(regressions)
      .filter((n) => n.endsWith('.kvt'))
      .map((n) => join(regressions, n)),
  ];
  for (const file of files) {
    await t.test(basename(file), () => {
      const dump = run(['dump', file]);
      assert.equal(dump.status, 0);
      const result = kvt.disassemble(readFileSync(file), file);
      assert.equal(result.source, dump.stdout);
      const warnings = result.warnings.map((w) => `kvt dump: ${file}: warning: ${w}`);
      assert.deepEqual(
        warnings,
        dump.stderr.split('\n').filter((line) => line !== ''),
      );
    });
  }
  await t.test('the source assembles into the same bytes', () => {
    const bytes = new Uint8Array(readFileSync(demo));
    assert.deepEqual(kvt.assemble(kvt.disassemble(bytes).source).bytes, bytes);
  });
});

test('MIDI files import and songs export as kvt import and kvt export do', async (t) => {
  const midiFiles = readdirSync(join(sourceDir, 'fuzz/corpus-midi'))
    .filter((n) => n.endsWith('.mid'))
    .map((n) => join(sourceDir, 'fuzz/corpus-midi', n));
  for (const file of midiFiles) {
    await t.test(basename(file), () => {
      const said = run(['import', file, '-o', '-']);
      assert.equal(said.status, 0, said.stderr);
      const result = kvt.importMidi(readFileSync(file), { fileName: file });
      assert.equal(result.source, said.stdout);
      assert.deepEqual(
        result.remarks.map((r) => `kvt import: ${file}: ${r}`),
        said.stderr.split('\n').filter((line) => line !== ''),
      );
      assert.equal(kvt.assemble(result.source).ok, true);
    });
  }
  await t.test("the grid is the tool's --grid", () => {
    const file = midiFiles[0];
    const said = run(['import', '-q', file, '-o', '-', '--grid', '4']);
    assert.equal(kvt.importMidi(readFileSync(file), { fileName: file, grid: 4 }).source, said.stdout);
  });
  await t.test('a file that is no MIDI file is refused with the reason', () => {
    assert.throws(
      () => kvt.importMidi(readFileSync(demo)),
      (e) => e instanceof KvtError && e.code === 'not-a-song' && e.message === 'not a MIDI file (no MThd header)',
    );
  });
  for (const song of [demo, looping]) {
    await t.test(`export of ${basename(song)}`, () => {
      const out = join(scratch, `${basename(song)}.mid`);
      execFileSync(tool, ['export', song, '-o', out]);
      assert.deepEqual(kvt.exportMidi(readFileSync(song)), new Uint8Array(readFileSync(out)));
    });
  }
  await t.test('a song of no notes is refused', () => {
    const silent = kvt.assemble('channel a\n r:10 end\n').bytes;
    assert.throws(
      () => kvt.exportMidi(silent),
      (e) => e instanceof KvtError && e.message === 'plays no notes',
    );
  });
});

test('hostile songs are refused or rendered as the tool renders them, never hang', async (t) => {
  // The fuzzers' regressions and their seed songs of odd shapes (offsets
  // past the end, extreme operands, cut-short headers): the module's 32-bit
  // sizes meet them too.
  const files = ['fuzz/regressions', 'fuzz/corpus'].flatMap((folder) =>
    readdirSync(join(sourceDir, folder))
      .filter((n) => n.endsWith('.kvt'))
      .map((n) => join(folder, n)),
  );
  for (const name of files) {
    await t.test(name, { timeout: 60000 }, () => {
      const file = join(sourceDir, name);
      let song;
      try {
        song = kvt.open(readFileSync(file));
      } catch (error) {
        assert.ok(error instanceof KvtError, String(error));
        assert.equal(run(['render', '--engine', '-q', file, '-o', join(scratch, 'x.raw')]).status, 1);
        return;
      }
      assert.ok(Number.isFinite(song.info.length));
      assert.equal(sha(bytesOf(moduleRender(song, 4096))), sha(bytesOf(toolRender(file))));
      song.close();
    });
  }
  const made = [
    { name: 'no bytes', bytes: new Uint8Array(0) },
    { name: 'one byte', bytes: new Uint8Array([1]) },
    { name: 'a header whose channels point past the end', bytes: new Uint8Array([6, 0xff, 0xff, 0xfe, 0xff]) },
    { name: 'noise', bytes: Uint8Array.from({ length: 4096 }, (_, i) => (i * 2654435761) >>> 24) },
  ];
  for (const c of made) {
    await t.test(c.name, { timeout: 60000 }, () => {
      let song;
      try {
        song = kvt.open(c.bytes);
      } catch (error) {
        assert.ok(error instanceof KvtError, String(error));
        assert.equal(typeof error.code, 'string');
        assert.ok(error.message.length > 0);
        return;
      }
      let frames = 0;
      for (let part; (part = song.render(44100)).length > 0;) frames += part.length;
      assert.equal(frames, song.info.length);
      song.close();
    });
  }
});

test('misuse is refused with a KvtError', () => {
  const song = kvt.open(readFileSync(demo));
  const refusals = [
    () => kvt.open('not bytes'),
    () => kvt.open(readFileSync(demo), { loops: 0 }),
    () => kvt.open(readFileSync(demo), { fadeMs: -1 }),
    () => song.render(-1),
    () => song.render(1.5),
    () => song.render(2 ** 30 + 1), // would wrap around in the module's 32-bit sizes
    () => song.seek(Number.NaN),
    () => song.renderInto(new Int16Array(128)),
  ];
  for (const refusal of refusals) assert.throws(refusal, KvtError);
  song.close();
  song.close();
  assert.throws(() => song.render(10), KvtError);
});

test('the module starts from the wasm bytes where there is no URL and no fetch', async () => {
  // As in an AudioWorklet's scope.
  const saved = { URL: globalThis.URL, fetch: globalThis.fetch };
  globalThis.URL = undefined;
  globalThis.fetch = undefined;
  try {
    const bare = await createKvt({
      wasmBinary: wasmBinary.buffer.slice(wasmBinary.byteOffset, wasmBinary.byteOffset + wasmBinary.byteLength),
    });
    const song = bare.open(readFileSync(demo));
    assert.equal(song.renderInto(new Float32Array(128)), 128);
    song.close();
  } finally {
    Object.assign(globalThis, saved);
  }
});

test('a runtime without WebAssembly SIMD is told so, not left with a compile error', async () => {
  // As in a browser older than those the README names.
  const { validate } = WebAssembly;
  WebAssembly.validate = () => false;
  try {
    await assert.rejects(
      createKvt({ wasmBinary }),
      (error) => error instanceof KvtError && error.code === 'unsupported' && /WebAssembly SIMD/.test(error.message),
    );
  } finally {
    WebAssembly.validate = validate;
  }
});
