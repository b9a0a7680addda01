// The KVT module: the engine and the song tools of kvt.wasm behind the
// interface the page, its worker and its AudioWorklet use. This file closes
// kvt.js, after the loader emscripten writes (createKvtModule).
//
//   const kvt = await createKvt({ wasmBinary });
//   const song = kvt.open(bytes, { loops: 2, fadeMs: 5000, forever: false });
//   song.renderInto(float32Array);
//
// wasmBinary (the bytes of kvt.wasm) may be left out in a window or a
// worker, where kvt.wasm is fetched from beside kvt.js; an AudioWorklet has
// no URL and no fetch and must hand it in.

class KvtError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'KvtError';
    this.code = code;
  }
}

// The library's codes by number, as kvt.h has them.
const ERROR_NAMES = ['ok', 'argument', 'file', 'too-large', 'not-a-song', 'memory', 'unsupported'];
const ENDINGS = ['ends', 'loops', 'undecided'];
const INSTRUMENT_COUNT = 17;
const CHANNEL_COUNT = 6;
const INFO_FIELDS = 7;
// The most frames one render call gives (its buffer: 64 MiB of floats);
// longer stretches are rendered in several calls.
const MOST_FRAMES = 1 << 24;

// The smallest module with a 128-bit SIMD instruction: kvt.wasm is built
// with them, and a runtime without them could only say that it cannot
// compile it. Its sections: the header; a function type () -> v128; one
// function of it; its body, i32.const 0 and i8x16.splat.
const SIMD_PROBE = Uint8Array.from(
  '0061736d01000000 0105016000017b 03020100 0a080106004100fd0f0b'.replace(/ /g, '').match(/../g),
  (byte) => parseInt(byte, 16),
);

async function createKvt(options = {}) {
  if (!WebAssembly.validate(SIMD_PROBE)) {
    throw new KvtError(
      'unsupported',
      'This browser has no WebAssembly SIMD, which the KVT player needs: ' +
        'Chrome or Edge 91, Firefox 89, Safari 16.4 or later have it.',
    );
  }
  const settings = {};
  if (options.wasmBinary !== undefined) {
    settings.wasmBinary = options.wasmBinary; // an ArrayBuffer or a Uint8Array
  } else if (typeof URL === 'function') {
    settings.locateFile = (path) => new URL(path, import.meta.url).href;
  }
  const m = await createKvtModule(settings);
  return makeKvt(m);
}

function makeKvt(m) {
  // Bytes into the module's memory; the caller frees the pointer.
  const copyIn = (bytes) => {
    const pointer = m._malloc(Math.max(bytes.length, 1));
    if (pointer === 0) throw new KvtError('memory', 'out of memory');
    m.HEAPU8.set(bytes, pointer);
    return pointer;
  };
  const withString = (text, use) => {
    const size = m.lengthBytesUTF8(text);
    const pointer = m._malloc(size + 1);
    if (pointer === 0) throw new KvtError('memory', 'out of memory');
    try {
      m.stringToUTF8(text, pointer, size + 1);
      return use(pointer, size);
    } finally {
      m._free(pointer);
    }
  };
  const asBytes = (bytes) => {
    if (bytes instanceof Uint8Array) return bytes;
    if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
    if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    throw new KvtError('argument', 'a song is given as a Uint8Array or an ArrayBuffer');
  };

  const instrumentName = (index) => {
    if (!Number.isInteger(index) || index < 0 || index >= INSTRUMENT_COUNT) return null;
    return m.UTF8ToString(m._kvt_instrument_name(index));
  };

  const defaults = { loops: m._kvtw_default_loops(), fadeMs: m._kvtw_default_fade_ms() };

  function open(input, songOptions = {}) {
    const bytes = asBytes(input);
    const loops = songOptions.loops ?? defaults.loops;
    const fadeMs = songOptions.fadeMs ?? defaults.fadeMs;
    const count = (value, name, lowest) => {
      if (!Number.isInteger(value) || value < lowest || value > 0xffffffff) {
        throw new KvtError('argument', `${name} takes a whole number from ${lowest}, got ${value}`);
      }
      return value;
    };
    const songBytes = copyIn(bytes);
    let handle;
    try {
      handle = m._kvtw_open(
        songBytes,
        bytes.length,
        count(loops, 'loops', 1),
        count(fadeMs, 'fadeMs', 0),
        songOptions.forever ? 1 : 0,
      );
    } finally {
      m._free(songBytes);
    }
    if (handle === 0) {
      const code = ERROR_NAMES[m._kvtw_error_code()] ?? 'unknown';
      throw new KvtError(code, m.UTF8ToString(m._kvtw_error_message()));
    }
    return makeSong(m, handle);
  }

  function assemble(sourceText) {
    const result = withString(String(sourceText), (pointer, size) => m._kvtw_assemble(pointer, size));
    if (result === 0) throw new KvtError('memory', 'out of memory');
    try {
      const diagnostics = [];
      const count = m._kvtw_diagnostic_count(result);
      for (let i = 0; i < count; i++) {
        diagnostics.push({
          line: m._kvtw_diagnostic_line(result, i),
          column: m._kvtw_diagnostic_column(result, i),
          warning: m._kvtw_diagnostic_warning(result, i) !== 0,
          message: m.UTF8ToString(m._kvtw_diagnostic_message(result, i)),
        });
      }
      const ok = m._kvtw_assemble_ok(result) !== 0;
      let bytes = null;
      if (ok) {
        const start = m._kvtw_assemble_bytes(result);
        bytes = m.HEAPU8.slice(start, start + m._kvtw_assemble_size(result));
      }
      return { ok, bytes, diagnostics };
    } finally {
      m._kvtw_assemble_free(result);
    }
  }

  function disassemble(input, fileName = 'song.kvt') {
    const bytes = asBytes(input);
    const songBytes = copyIn(bytes);
    let result;
    try {
      result = withString(String(fileName), (name) => m._kvtw_disassemble(songBytes, bytes.length, name));
    } finally {
      m._free(songBytes);
    }
    if (result === 0) throw new KvtError('memory', 'out of memory');
    try {
      const warnings = [];
      const count = m._kvtw_dump_warning_count(result);
      for (let i = 0; i < count; i++) warnings.push(m.UTF8ToString(m._kvtw_dump_warning(result, i)));
      return { source: m.UTF8ToString(m._kvtw_dump_source(result)), warnings };
    } finally {
      m._kvtw_dump_free(result);
    }
  }

  // A MIDI file as song source: { source, remarks } (the lines kvt import
  // says of what it kept and dropped); a KvtError 'not-a-song' with the
  // reason for a file it cannot take.
  function importMidi(input, { fileName = 'song.mid', grid = 12 } = {}) {
    const bytes = asBytes(input);
    const midiBytes = copyIn(bytes);
    let result;
    try {
      result = withString(String(fileName), (name) => m._kvtw_import_midi(midiBytes, bytes.length, name, grid | 0));
    } finally {
      m._free(midiBytes);
    }
    if (result === 0) throw new KvtError('memory', 'out of memory');
    try {
      if (m._kvtw_import_ok(result) === 0) {
        throw new KvtError('not-a-song', m.UTF8ToString(m._kvtw_import_error(result)));
      }
      const remarks = [];
      const count = m._kvtw_import_remark_count(result);
      for (let i = 0; i < count; i++) remarks.push(m.UTF8ToString(m._kvtw_import_remark(result, i)));
      return { source: m.UTF8ToString(m._kvtw_import_source(result)), remarks };
    } finally {
      m._kvtw_import_free(result);
    }
  }

  // The notes a song plays as the bytes of a MIDI file, as kvt export
  // writes them.
  function exportMidi(input, { loops = defaults.loops } = {}) {
    const bytes = asBytes(input);
    const songBytes = copyIn(bytes);
    let result;
    try {
      result = m._kvtw_export_midi(songBytes, bytes.length, loops | 0);
    } finally {
      m._free(songBytes);
    }
    if (result === 0) throw new KvtError('memory', 'out of memory');
    try {
      if (m._kvtw_export_ok(result) === 0) {
        throw new KvtError('not-a-song', m.UTF8ToString(m._kvtw_export_error(result)));
      }
      const start = m._kvtw_export_bytes(result);
      return m.HEAPU8.slice(start, start + m._kvtw_export_size(result));
    } finally {
      m._kvtw_export_free(result);
    }
  }

  function formatDiagnostic(fileName, d) {
    return withString(String(fileName), (file) =>
      withString(String(d.message), (message) =>
        m.UTF8ToString(m._kvtw_format_diagnostic(file, d.line | 0, d.column | 0, d.warning ? 1 : 0, message)),
      ),
    );
  }

  // The words the assembler reads as statements: { directives, commands }.
  function keywords() {
    const [directives, commands] = m
      .UTF8ToString(m._kvtw_source_keywords())
      .trimEnd()
      .split('\n')
      .map((line) => line.split(' '));
    return { directives, commands };
  }

  return {
    version: m.UTF8ToString(m._kvt_version()),
    instrumentName,
    open,
    assemble,
    disassemble,
    importMidi,
    exportMidi,
    formatDiagnostic,
    keywords,
    KvtError,
  };
}

// One open song. Its buffers in the module's memory are made at open and
// grown only when a render asks for more frames than ever before, so that
// renderInto allocates nothing in the steady state of a worklet.
function makeSong(m, handle) {
  let capacity = 0;
  let samples = 0; // float buffer of `capacity` frames; the 16-bit render shares it
  let view = null; // renderInto's view of it
  const levelsPointer = m._malloc(CHANNEL_COUNT);
  const infoPointer = m._malloc(INFO_FIELDS * 8);
  if (levelsPointer === 0 || infoPointer === 0) {
    m._free(levelsPointer);
    m._free(infoPointer);
    m._kvt_close(handle);
    throw new KvtError('memory', 'out of memory');
  }

  const live = () => {
    if (handle === 0) throw new KvtError('argument', 'the song is closed');
  };
  const reserve = (frames) => {
    if (frames <= capacity) return;
    const pointer = m._malloc(frames * 4);
    if (pointer === 0) throw new KvtError('memory', 'out of memory');
    m._free(samples);
    samples = pointer;
    capacity = frames;
  };
  const frameCount = (frames) => {
    if (!Number.isInteger(frames) || frames < 0 || frames > MOST_FRAMES) {
      throw new KvtError('argument', `a render takes 0 to ${MOST_FRAMES} frames, got ${frames}`);
    }
    return frames;
  };

  // The song's facts, read when first asked for: the timing search behind
  // them may still be running as the song renders, and a player that never
  // asks (the page's AudioWorklet) does not wait for it.
  let info = null;
  const readInfo = () => {
    m._kvtw_info(handle, infoPointer);
    const fields = m.HEAPF64.slice(infoPointer / 8, infoPointer / 8 + INFO_FIELDS);
    const instrumentBits = fields[1];
    const instruments = [];
    for (let i = 0; i < INSTRUMENT_COUNT; i++) {
      // Two indexes may play the same recording under one name: each once.
      const name = m.UTF8ToString(m._kvt_instrument_name(i));
      if (instrumentBits & (1 << i) && !instruments.includes(name)) instruments.push(name);
    }
    return Object.freeze({
      channels: fields[0],
      instruments: Object.freeze(instruments),
      instrumentBits,
      ending: ENDINGS[fields[2]] ?? 'undecided',
      length: fields[3],
      songEnd: fields[4],
      loopStart: fields[5],
      loopLength: fields[6],
    });
  };

  return {
    get info() {
      if (info === null) {
        live();
        info = readInfo();
      }
      return info;
    },
    render(frames) {
      live();
      reserve(frameCount(frames));
      const written = m._kvt_render_s16(handle, samples, frames);
      return m.HEAP16.slice(samples / 2, samples / 2 + written);
    },
    renderFloat(frames) {
      live();
      reserve(frameCount(frames));
      const written = m._kvtw_render_float(handle, samples, frames);
      return m.HEAPF32.slice(samples / 4, samples / 4 + written);
    },
    renderInto(out) {
      live();
      if (!(out instanceof Float32Array)) throw new KvtError('argument', 'renderInto fills a Float32Array');
      const frames = frameCount(out.length);
      reserve(frames);
      const written = m._kvtw_render_float(handle, samples, frames);
      // Made again for another buffer or length, and once the memory has
      // grown: a view of the memory before is left with no elements.
      if (view === null || view.byteOffset !== samples || view.length !== frames) {
        view = m.HEAPF32.subarray(samples / 4, samples / 4 + frames);
      }
      out.set(written === frames ? view : view.subarray(0, written));
      return written;
    },
    seek(frame) {
      live();
      if (typeof frame !== 'number' || Number.isNaN(frame)) {
        throw new KvtError('argument', `a position is a number of frames, got ${frame}`);
      }
      const code = m._kvtw_seek(handle, Math.max(0, Math.floor(frame)));
      if (code !== 0) throw new KvtError(ERROR_NAMES[code] ?? 'unknown', 'the song cannot seek');
    },
    get position() {
      live();
      return m._kvtw_tell(handle);
    },
    // The channels heard from the next frame the engine renders on: bit 0
    // channel 1 ... bit 5 channel 6, 63 (every channel) at open. The others
    // still play, unheard, so putting one back gives the full mix again;
    // a seek keeps the set. With one bit, what renders is that channel's
    // own signal.
    setAudible(mask) {
      live();
      if (!Number.isInteger(mask) || mask < 0 || mask > 63) {
        throw new KvtError('argument', `the channels heard are a mask from 0 to 63, got ${mask}`);
      }
      m._kvt_set_audible(handle, mask);
    },
    levels() {
      live();
      m._kvt_channel_levels(handle, levelsPointer);
      return m.HEAPU8.slice(levelsPointer, levelsPointer + CHANNEL_COUNT);
    },
    close() {
      if (handle === 0) return;
      m._kvt_close(handle);
      m._free(samples);
      m._free(levelsPointer);
      m._free(infoPointer);
      handle = 0;
    },
  };
}

export { KvtError };
export default createKvt;
