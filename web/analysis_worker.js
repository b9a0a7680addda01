// The page's worker for what may take long: the song analysis (the timing
// search behind a song's facts and length), the disassembly of a song into
// its source, the assembly of a source into a song, and the import of a
// MIDI file as source. The page's thread runs none of them, so no file can
// keep it from answering. Messages:
//
//   to it:   { type: 'module', wasmBinary }   first, once: starts the module
//            { type: 'analyse', bytes, settings }
//            { type: 'disassemble', bytes, name }
//            { type: 'assemble', text, name }
//            { type: 'importMidi', bytes, fileName }
//            { type: 'exportMidi', bytes, loops }
//   from it: { ok: true, info }  { ok: true, source, warnings } (source: UTF-8 bytes)
//            { ok: true, assembled, bytes, messages }  { ok: true, source, remarks }
//            { ok: true, midi }
//            { ok: false, code, message }
//
// An assembly's messages are the editor's ({ text, line, column, kind }),
// each diagnostic as the tool words it for the source's name; assembled
// says whether it gave a song (then bytes holds it, else null). Bytes go
// to the page by transfer rather than as a copy, and a disassembly (tens of
// millions of characters for a large song) as its UTF-8 bytes, which the
// page takes with no work of its own and the editor decodes a part at a time.
//   (one answer for each job, none for 'module')
import createKvt from './kvt.js';

let module = null; // the promise of the module, made by the first message

const jobs = {
  analyse(kvt, { bytes, settings }) {
    const song = kvt.open(bytes, settings);
    const { info } = song;
    song.close();
    return { info };
  },
  disassemble(kvt, { bytes, name }) {
    const { source, warnings } = kvt.disassemble(bytes, name);
    return { source: new TextEncoder().encode(source), warnings };
  },
  assemble(kvt, { text, name }) {
    const { ok, bytes, diagnostics } = kvt.assemble(text);
    const messages = diagnostics.map((d) => ({
      text: kvt.formatDiagnostic(name, d),
      line: d.line,
      column: d.column,
      kind: d.warning ? 'warning' : 'error',
    }));
    return { assembled: ok, bytes, messages };
  },
  importMidi(kvt, { bytes, fileName }) {
    return kvt.importMidi(bytes, { fileName });
  },
  exportMidi(kvt, { bytes, loops }) {
    return { midi: kvt.exportMidi(bytes, { loops }) };
  },
};

onmessage = async ({ data }) => {
  if (data.type === 'module') {
    module = createKvt({ wasmBinary: data.wasmBinary });
    return;
  }
  try {
    const kvt = await module;
    const answer = { ok: true, ...jobs[data.type](kvt, data) };
    const transfer = Object.values(answer).filter((value) => value instanceof Uint8Array);
    postMessage(
      answer,
      transfer.map((bytes) => bytes.buffer),
    );
  } catch (error) {
    postMessage({ ok: false, code: error.code ?? 'unknown', message: error.message });
  }
};
