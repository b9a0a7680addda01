// Bundles the page's parts that come from npm (and any file that needs them)
// into single ES modules of the served folder, with esbuild from
// node_modules; nothing is fetched when the page runs. Run by the web build:
//
//   node src/bundle.mjs OUT_DIR STAMP    (writes STAMP.d, the files read, for the build)
import { build } from 'esbuild';
import { writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// One line a bundle: its entry (from web/) and its name in the served folder.
const bundles = [
  { in: 'src/codemirror.js', out: 'codemirror' }, // the editor's parts, for editor.js
];

const [outDir, stamp] = process.argv.slice(2);
if (!outDir || !stamp) {
  console.error('usage: node src/bundle.mjs OUT_DIR STAMP');
  process.exit(2);
}
const result = await build({
  absWorkingDir: web,
  entryPoints: bundles.map((b) => ({ in: b.in, out: b.out })),
  outdir: resolve(outDir),
  bundle: true,
  format: 'esm',
  minify: true,
  target: 'es2022',
  legalComments: 'eof',
  metafile: true,
  logLevel: 'warning',
});
// What the service worker keeps for use offline, beside the files the build
// copies (offline.json): the bundles as written.
const outputs = Object.keys(result.metafile.outputs).map((file) => relative(resolve(outDir), join(web, file)));
writeFileSync(join(outDir, 'bundles.json'), `${JSON.stringify(outputs)}\n`);
const inputs = Object.keys(result.metafile.inputs).map((file) => join(web, file).replaceAll(' ', '\\ '));
writeFileSync(`${stamp}.d`, `${resolve(stamp)}: ${inputs.join(' ')}\n`);
writeFileSync(stamp, '');
