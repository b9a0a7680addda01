// ESLint's checks of web/: its recommended rules, each file with the names
// of the scope it runs in, so that a name that scope lacks is an error.
//
//   npm run lint --prefix web
import js from '@eslint/js';
import globals from 'globals';

export default [
  // The build's output and the module emscripten writes (kvt.js, in
  // build-web/web/) are not sources; ESLint skips node_modules/ by itself.
  { ignores: ['build*/', '**/kvt.js'] },
  js.configs.recommended,
  {
    // The page's thread.
    files: [
      'app.js',
      'audio.js',
      'editor.js',
      'drafts.js',
      'link.js',
      'src/codemirror.js',
      'analysis.js',
      'playlist.js',
      'now_playing.js',
      'scopes.js',
    ],
    languageOptions: { globals: globals.browser },
  },
  {
    // The page's workers: the analysis's, and the service worker that keeps
    // the page for use offline.
    files: ['analysis_worker.js'],
    languageOptions: { globals: globals.worker },
  },
  {
    files: ['service_worker.js'],
    languageOptions: { globals: globals.serviceworker },
  },
  {
    // The audio thread: no window, no URL, no fetch.
    files: ['worklet.js'],
    languageOptions: { globals: globals.audioWorklet },
  },
  {
    // The module runs in a window, a worker, an AudioWorklet and Node, so it
    // gets the names of the narrowest of them, the worklet's; it closes the
    // loader emscripten writes (createKvtModule) and uses URL only where
    // typeof finds it.
    files: ['src/module.js'],
    languageOptions: {
      globals: { ...globals.audioWorklet, createKvtModule: 'readonly', URL: 'readonly' },
    },
  },
  {
    files: ['test/**/*.mjs', 'eslint.config.js', 'src/bundle.mjs'],
    languageOptions: { globals: globals.node },
  },
  {
    // The functions these hand to puppeteer (page.evaluate, $eval,
    // waitForFunction) run in the page.
    files: ['test/page.test.mjs', 'test/screenshot.mjs', 'test/load-time.mjs'],
    languageOptions: { globals: globals.browser },
  },
];
