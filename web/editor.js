// The song source editor: a plain textarea with a gutter of line numbers and
// a list of the assembler's messages, each of which moves the cursor to the
// line and column it names.
export class Editor {
  constructor(textarea, gutter, list) {
    this.textarea = textarea;
    this.gutter = gutter;
    this.list = list;
    this.lines = 0;
    textarea.addEventListener('input', () => this.number());
    textarea.addEventListener('scroll', () => {
      gutter.scrollTop = textarea.scrollTop;
    });
    this.number();
  }

  get text() {
    return this.textarea.value;
  }

  set text(source) {
    this.textarea.value = source;
    this.textarea.scrollTop = 0;
    this.number();
    this.show([]);
  }

  // One number per line in the gutter, rewritten only when the count changes.
  number() {
    const lines = this.textarea.value.split('\n').length;
    if (lines === this.lines) return;
    this.lines = lines;
    this.gutter.textContent = Array.from({ length: lines }, (_, i) => i + 1).join('\n') + '\n';
    this.gutter.scrollTop = this.textarea.scrollTop;
  }

  // The messages: [{ text, line, column, kind: 'error'|'warning'|'note' }].
  // Those with a line are buttons that move the cursor there.
  show(messages) {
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
    const lines = this.textarea.value.split('\n');
    const row = Math.min(Math.max(line, 1), lines.length) - 1;
    let offset = 0;
    for (let i = 0; i < row; i++) offset += lines[i].length + 1;
    offset += Math.min(Math.max(column, 1) - 1, lines[row].length);
    this.textarea.focus();
    this.textarea.setSelectionRange(offset, offset);
    const lineHeight = parseFloat(getComputedStyle(this.textarea).lineHeight) || 16;
    this.textarea.scrollTop = Math.max(0, row * lineHeight - this.textarea.clientHeight / 2);
  }
}
