// Work that may take long, run off the page's thread in analysis_worker.js:
// the song analysis, the assembly, the disassembly and the MIDI import and
// export. Each lane (the player's song; the editor's source, which its
// assembly, disassembly and import share; the WAV download's length; the
// MIDI download) has a worker of its own, and a new
// job in a lane replaces the one still running there: that worker is
// stopped (its job answers null) and a fresh one takes the new job, so a
// song that keeps the timing search busy never holds up the next song. A
// lane's worker is started before its first job, and again as soon as one
// is stopped, so that a job does not wait for a module to start.
export class Background {
  // wasmBinary: the bytes of kvt.wasm, or their promise (the workers start
  // while the page fetches them); lanes: those whose workers start at once.
  constructor(wasmBinary, lanes) {
    this.wasmBinary = wasmBinary;
    this.workers = new Map(); // lane -> { worker, answer } (answer: the running job's resolve)
    for (const lane of lanes) this.start(lane);
  }

  // Runs a job ({ type, ... } as analysis_worker.js takes it) in a lane;
  // resolves to the worker's answer ({ ok, ... }), or null if a later job in
  // the lane replaced this one.
  run(lane, job) {
    let slot = this.workers.get(lane);
    if (slot?.answer) {
      slot.worker.terminate();
      slot.answer(null);
      slot = null;
    }
    slot ??= this.start(lane);
    return new Promise((resolve) => {
      slot.answer = resolve;
      slot.started.then(() => slot.worker.postMessage(job));
    });
  }

  start(lane) {
    const worker = new Worker(new URL('./analysis_worker.js', import.meta.url), { type: 'module' });
    // The module's bytes go first, so that every job finds them.
    const started = Promise.resolve(this.wasmBinary).then((wasmBinary) => {
      worker.postMessage({ type: 'module', wasmBinary });
    });
    const slot = { worker, answer: null, started };
    const settle = (result) => {
      const answer = slot.answer;
      slot.answer = null;
      answer?.(result);
    };
    worker.onmessage = (event) => settle(event.data);
    worker.onerror = (event) => settle({ ok: false, code: 'worker', message: event.message });
    this.workers.set(lane, slot);
    return slot;
  }
}
