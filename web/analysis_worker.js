// The page's worker for what may take long: the song analysis (the timing
// search behind a song's facts and length) and the disassembly of a song
// into its source. The page's thread never runs either, so no song can keep
// it from answering. Messages:
//
//   to it:   { type: 'analyse', wasmBinary, bytes, settings }
//            { type: 'disassemble', wasmBinary, bytes, name }
//   from it: { ok: true, info }  { ok: true, source, warnings }
//            { ok: false, code, message }
import createKvt from './kvt.js';

let kvt = null;

const jobs = {
  analyse({ bytes, settings }) {
    const song = kvt.open(bytes, settings);
    const { info } = song;
    song.close();
    return { info };
  },
  disassemble({ bytes, name }) {
    return kvt.disassemble(bytes, name);
  },
};

onmessage = async ({ data }) => {
  try {
    kvt ??= await createKvt({ wasmBinary: data.wasmBinary });
    postMessage({ ok: true, ...jobs[data.type](data) });
  } catch (error) {
    postMessage({ ok: false, code: error.code ?? 'unknown', message: error.message });
  }
};
