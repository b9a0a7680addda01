// The songs opened or dropped together, in their order, with the one
// playing marked. Files are only looked at by name and size here: one that
// cannot be a song (a name without .kvt, .kvts, .mid or .midi, or over 1 MiB) is
// refused before anything reads it.
export const LARGEST_FILE = 1 << 20;
const SONG_NAME = /\.(kvt|kvts|midi?)$/i;

// Why a file is no song by its name and size, or null if it may be one.
export function refusal(file) {
  if (!SONG_NAME.test(file.name)) return 'not a song (a song is a .kvt, .kvts, .mid or .midi file)';
  if (file.size > LARGEST_FILE) return `too large for a song (${file.size} bytes, at most ${LARGEST_FILE})`;
  return null;
}

export class Playlist {
  // `list`: the <ol> that shows the list; `choose(file)`: opens a file.
  constructor(list, choose) {
    this.list = list;
    this.choose = choose;
    this.files = [];
    this.current = -1;
  }

  // Replaces the list with the files that may be songs; answers the others'
  // names, each with why it was refused.
  take(files) {
    const refused = [];
    this.files = [];
    for (const file of files) {
      const why = refusal(file);
      if (why) refused.push(`${file.name}: ${why}`);
      else this.files.push(file);
    }
    this.current = -1;
    this.show();
    return refused;
  }

  play(index) {
    if (index < 0 || index >= this.files.length) return false;
    this.current = index;
    this.show();
    this.choose(this.files[index]);
    return true;
  }

  next() {
    return this.play(this.current + 1);
  }

  previous() {
    return this.play(this.current - 1);
  }

  get hasNext() {
    return this.current >= 0 && this.current + 1 < this.files.length;
  }

  get hasPrevious() {
    return this.current > 0;
  }

  // Something else (an example, the editor's song) went to the player.
  leave() {
    this.current = -1;
    this.show();
  }

  show() {
    this.list.hidden = this.files.length < 2;
    this.list.replaceChildren(
      ...this.files.map((file, i) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = file.name;
        if (i === this.current) button.setAttribute('aria-current', 'true');
        button.addEventListener('click', () => this.play(i));
        const item = document.createElement('li');
        item.append(button);
        return item;
      }),
    );
  }
}
