// The parts of the code editor the page uses, gathered for one bundle
// (codemirror.js in the served folder; src/bundle.mjs makes it).
export { EditorState, Compartment, Transaction } from '@codemirror/state';
export {
  EditorView,
  keymap,
  lineNumbers,
  highlightActiveLine,
  highlightActiveLineGutter,
  drawSelection,
  highlightSpecialChars,
} from '@codemirror/view';
export { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
export { StreamLanguage, HighlightStyle, syntaxHighlighting, indentUnit, bracketMatching } from '@codemirror/language';
export { search, searchKeymap, highlightSelectionMatches } from '@codemirror/search';
export { setDiagnostics, lintKeymap } from '@codemirror/lint';
export { tags } from '@lezer/highlight';
