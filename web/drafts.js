// The editor's text kept in the browser's storage as it is typed, one entry
// per song name, and the name of the song last in the editor, so that a
// reload (or a crash) brings the text back. Storage may be full or turned
// off: then nothing is kept, and the page works on.
const PREFIX = 'kvt.draft.';
const CURRENT = 'kvt.current';

function attempt(action) {
  try {
    return action();
  } catch {
    return null;
  }
}

export function keepDraft(name, text) {
  attempt(() => {
    localStorage.setItem(PREFIX + name, text);
    localStorage.setItem(CURRENT, name);
  });
}

export function dropDraft(name) {
  attempt(() => localStorage.removeItem(PREFIX + name));
}

// The song last in the editor: { name, text }, text being its kept edits or
// null when it had none; null when there is none.
export function lastSong() {
  return attempt(() => {
    const name = localStorage.getItem(CURRENT);
    return name === null ? null : { name, text: localStorage.getItem(PREFIX + name) };
  });
}

// Remembers which song is in the editor, even before it is edited.
export function markCurrent(name) {
  attempt(() => localStorage.setItem(CURRENT, name));
}
