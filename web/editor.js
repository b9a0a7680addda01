// The song source editor: a code editor with the song source's highlighting,
// the assembler's messages underlined where they point (the message shows on
// hover) and listed below it, each item moving the cursor to its place.
// Tab indents (Escape, then Tab, leaves the editor), Ctrl+Enter or Cmd+Enter
// assembles, Ctrl+F searches, F8 goes to the next message's place (and
// Ctrl+Shift+M lists them in the editor), and undo reaches back across
// assembles.
import {
  Compartment,
  EditorState,
  EditorView,
  HighlightStyle,
  StreamLanguage,
  defaultKeymap,
  drawSelection,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSelectionMatches,
  highlightSpecialChars,
  history,
  historyKeymap,
  indentUnit,
  indentWithTab,
  keymap,
  lineNumbers,
  lintKeymap,
  search,
  searchKeymap,
  setDiagnostics,
  syntaxHighlighting,
  tags,
  Transaction,
} from './codemirror.js';

// A text longer than this (a large song's disassembly runs to tens of
// millions of characters) goes into the editor a part of about this many
// characters at a time, each part in a task of its own (the first too,
// away from the task that made the text), so that the page answers clicks
// and keys between them; the editor is read-only until the last part is in.
const PART = 1 << 18;

// A token of the source runs up to a blank, a comma or a comment (';' or '//').
const WORD = /^(?:[^\s,;/]|\/(?!\/))+/;
const NUMBER = /^-?(?:0x[0-9a-f]+|\d+)$/i;
const LENGTH = /^\d+\/\d+[.t]?$/; // a musical length: 1/8, 3/16, 1/4., 1/8t
const NOTE = /^(?:[a-g][#b]?(?:-1|\d+)|n\d+|r|rest)$/i;
const IDENTIFIER = /^[A-Za-z_]\w*$/;
// The directives whose next word names the block they start.
const NAMING = new Set(['channel', 'phrase']);

// The song source's highlighting, from the words the assembler knows
// (kvt.keywords()): { directives, commands }.
function songSource({ directives, commands }) {
  const directive = new Set(directives);
  const command = new Set(commands);
  const kind = (word) => {
    if (word.length > 1 && word.endsWith(':')) return 'labelName';
    const colon = word.indexOf(':');
    if (colon > 0 && NOTE.test(word.slice(0, colon))) return 'atom'; // a note with its own length
    if (NOTE.test(word)) return 'atom';
    if (NUMBER.test(word) || LENGTH.test(word)) return 'number';
    if (directive.has(word)) return 'keyword';
    if (command.has(word)) return 'operatorKeyword';
    return IDENTIFIER.test(word) ? 'variableName' : null;
  };
  return StreamLanguage.define({
    name: 'kvts',
    startState: () => ({ naming: false }),
    token(stream, state) {
      if (stream.eatSpace() || stream.eat(',')) return null;
      if (stream.match(/^(?:;|\/\/)/)) {
        stream.skipToEnd();
        return 'comment';
      }
      const [word] = stream.match(WORD);
      if (state.naming && word !== 'at' && IDENTIFIER.test(word)) {
        state.naming = false;
        return 'labelName';
      }
      state.naming = NAMING.has(word);
      return kind(word);
    },
    languageData: { commentTokens: { line: ';' } },
  });
}

// The classes the page's style sheet colours (and the tests look for).
const highlighting = HighlightStyle.define([
  { tag: tags.comment, class: 'kvt-comment' },
  { tag: tags.keyword, class: 'kvt-directive' },
  { tag: tags.operatorKeyword, class: 'kvt-command' },
  { tag: tags.atom, class: 'kvt-note' },
  { tag: tags.number, class: 'kvt-number' },
  { tag: tags.labelName, class: 'kvt-label' },
]);

const theme = EditorView.theme({
  '&': { height: '100%', color: 'inherit', backgroundColor: 'transparent' },
  '&.cm-focused': { outline: 'none' }, // the frame around the editor shows the focus
  '.cm-scroller': { fontFamily: 'ui-monospace, monospace', lineHeight: '1.35' },
  '.cm-content': { caretColor: 'var(--fg)' },
  '.cm-cursor': { borderLeftColor: 'var(--fg)' },
  '.cm-gutters': { backgroundColor: 'var(--bg)', color: 'inherit', borderRight: '1px solid var(--line)' },
  '.cm-activeLine, .cm-activeLineGutter': { backgroundColor: 'color-mix(in srgb, var(--accent) 8%, transparent)' },
  '.cm-panels': { backgroundColor: 'var(--bg)', color: 'inherit' },
  '.cm-tooltip': { backgroundColor: 'var(--panel)', color: 'inherit', border: '1px solid var(--line)' },
});

// Where a message's line and column (from 1; the column counts bytes of
// UTF-8, as the assembler reads the text) fall in the document, and the
// word that starts there: { from, to }.
function placeOf(doc, line, column) {
  const row = doc.line(Math.min(Math.max(line, 1), doc.lines));
  let at = 0;
  for (let bytes = 0; at < row.text.length && bytes < column - 1;) {
    const code = row.text.codePointAt(at);
    bytes += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    at += code < 0x10000 ? 1 : 2;
  }
  const word = row.text.slice(at).match(WORD);
  const from = row.from + at;
  return { from, to: from + (word ? word[0].length : 0) };
}

// Where the part of a text (a string, or its UTF-8 bytes) from `from` ends:
// after the last line end within PART characters (or bytes), or at PART in
// a line that long.
function partEnd(text, from) {
  if (text.length - from <= PART) return text.length;
  const line = text.lastIndexOf(typeof text === 'string' ? '\n' : 0x0a, from + PART - 1);
  return line >= from ? line + 1 : from + PART;
}

export class Editor {
  // parent: the element the editor goes in; list: the messages' list;
  // keywords: kvt.keywords(); label: the text's accessible name; describedBy:
  // the id of what describes it; onChange(): after each edit; onAssemble():
  // on Ctrl+Enter.
  constructor(parent, list, { keywords, label, describedBy, onChange, onAssemble }) {
    this.list = list;
    this.lock = new Compartment(); // read-only while a long text is still coming in
    this.appending = false; // the editor itself is adding a part of the text
    this.loading = null; // the text coming in
    this.loaded = Promise.resolve(); // resolves once the whole text is in
    this.extensions = [
      lineNumbers(),
      highlightActiveLineGutter(),
      highlightSpecialChars(),
      history(),
      drawSelection(),
      highlightActiveLine(),
      highlightSelectionMatches(),
      search({ top: true }),
      songSource(keywords),
      syntaxHighlighting(highlighting),
      indentUnit.of('    '),
      EditorState.tabSize.of(4),
      // The assembler ends lines at '\n' only; a '\r' stays in the text.
      EditorState.lineSeparator.of('\n'),
      keymap.of([
        { key: 'Mod-Enter', run: () => (onAssemble(), true) },
        ...defaultKeymap,
        ...historyKeymap,
        ...searchKeymap,
        ...lintKeymap,
        indentWithTab,
      ]),
      EditorView.contentAttributes.of({
        id: 'source',
        'aria-label': label,
        'aria-describedby': describedBy,
        spellcheck: 'false',
        autocapitalize: 'off',
      }),
      EditorView.updateListener.of((update) => {
        if (update.docChanged && !this.appending) onChange();
      }),
      this.lock.of([]),
      theme,
    ];
    this.view = new EditorView({ parent, state: this.fresh('') });
  }

  fresh(text) {
    return EditorState.create({ doc: text, extensions: this.extensions });
  }

  get text() {
    return this.view.state.doc.toString();
  }

  // Replaces the text with another song's, which starts a history of its
  // own; a long text comes in a part at a time (this.loaded resolves when
  // it is all in, or another text replaced it).
  // The text is a string or its UTF-8 bytes (as a file, or the worker for a
  // long one, gives it: bytes are decoded a part at a time).
  load(text) {
    const long = text.length > PART;
    const loading = {}; // this text's coming in, which another text's stops
    this.loading = loading;
    this.view.setState(this.fresh(long ? '' : typeof text === 'string' ? text : new TextDecoder().decode(text)));
    this.show([]);
    this.loaded = long ? this.append(text, loading) : Promise.resolve();
  }

  async append(text, loading) {
    const decoder = new TextDecoder(); // a part of the bytes may end within a character
    const partOf =
      typeof text === 'string'
        ? (at, end) => text.slice(at, end)
        : (at, end) => decoder.decode(text.subarray(at, end), { stream: end < text.length });
    this.view.dispatch({ effects: this.lock.reconfigure(EditorState.readOnly.of(true)) });
    for (let at = 0; at < text.length;) {
      await new Promise((next) => setTimeout(next, 0));
      if (this.loading !== loading) return; // another text came in meanwhile
      const end = partEnd(text, at);
      this.appending = true;
      this.view.dispatch({
        changes: { from: this.view.state.doc.length, insert: partOf(at, end) },
        annotations: Transaction.addToHistory.of(false),
      });
      this.appending = false;
      at = end;
    }
    this.view.dispatch({ effects: this.lock.reconfigure([]) });
  }

  // The messages: [{ text, line, column, kind: 'error'|'warning'|'note' }].
  // Those with a line are underlined there and are buttons that move the
  // cursor there.
  show(messages) {
    const doc = this.view.state.doc;
    const marks = messages
      .filter((m) => m.line > 0 && m.kind !== 'note')
      .map((m) => ({ ...placeOf(doc, m.line, m.column), severity: m.kind, message: m.text }));
    this.view.dispatch(setDiagnostics(this.view.state, marks));
    this.list.replaceChildren(
      ...messages.map((m) => {
        const item = document.createElement('li');
        if (m.line > 0) {
          const button = document.createElement('button');
          button.type = 'button';
          button.className = m.kind;
          button.textContent = m.text;
          button.addEventListener('click', () => this.moveTo(m.line, m.column));
          item.append(button);
        } else {
          item.className = m.kind;
          item.textContent = m.text;
        }
        return item;
      }),
    );
  }

  // Puts the cursor at a line and column (both from 1) and scrolls it into view.
  moveTo(line, column) {
    const { from } = placeOf(this.view.state.doc, line, column);
    this.view.dispatch({ selection: { anchor: from }, effects: EditorView.scrollIntoView(from, { y: 'center' }) });
    this.view.focus();
  }
}
