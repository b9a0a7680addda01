// The page's worker for what may take long: the song analysis (the timing
// search behind a song's facts and length) and the disassembly of a song
// into its source. The page's thread never runs either, so no song can keep
// it from answering. Messages:
//
//   to it:   { type: 'module', wasmBinary }   first, once: starts the module
//            { type: 'analyse', bytes, settings }
//            { type: 'disassemble', bytes, name }
//   from it: { ok: true, info }  { ok: true, source, warnings }
//            { ok: false, code, message }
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
    return kvt.disassemble(bytes, name);
  },
};

onmessage = async ({ data }) => {
  if (data.type === 'module') {
    module = createKvt({ wasmBinary: data.wasmBinary });
    return;
  }
  try {
    const kvt = await module;
    postMessage({ ok: true, ...jobs[data.type](kvt, data) });
  } catch (error) {
    postMessage({ ok: false, code: error.code ?? 'unknown', message: error.message });
  }
};
