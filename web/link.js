// Songs in links: a song's source, compressed (deflate, raw) and written in
// base64url, or a bundled example's name, in the fragment of the page's
// address, which the browser never sends to a server:
//
//   #example=demo.kvts
//   #name=tune.kvts&source=<deflated source in base64url>

// The longest link the page writes, in characters after the '#'. Browsers
// take far longer addresses (some a few megabytes, others one), but links
// pass through mail and chat, which cut long ones; 64 Ki characters carry
// 48 KiB of deflated source, about 180 KB of song text as the bundled songs
// are written (2.8 characters of it a character of link).
export const LINK_LIMIT = 65536;
// The most source text a link may unpack to, so that a small link cannot
// fill the page's memory.
export const SOURCE_LIMIT = 1 << 20;

// The bytes through a (de)compression stream; null when there are more than
// `limit` of them.
async function through(bytes, transform, limit) {
  const reader = new Blob([bytes]).stream().pipeThrough(transform).getReader();
  const parts = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > limit) {
      await reader.cancel();
      return null;
    }
    parts.push(value);
  }
  return new Uint8Array(await new Blob(parts).arrayBuffer());
}

function base64url(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

function unbase64url(text) {
  const binary = atob(text.replaceAll('-', '+').replaceAll('_', '/'));
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

// The fragment (without '#') for a song: { example } or { name, source }.
// Throws when it would be longer than LINK_LIMIT.
export async function fragmentOf(song) {
  if (song.example) return new URLSearchParams({ example: song.example }).toString();
  const bytes = new TextEncoder().encode(song.source);
  const packed = await through(bytes, new CompressionStream('deflate-raw'), Infinity);
  const fragment = `${new URLSearchParams({ name: song.name })}&source=${base64url(packed)}`;
  if (fragment.length > LINK_LIMIT) {
    throw new Error(
      `a link holds at most ${LINK_LIMIT} characters, and this song needs ${fragment.length}: ` +
        'download it as a file instead',
    );
  }
  return fragment;
}

// The song a fragment holds: { example }, { name, source }, or null for a
// fragment that is not a song's link. Throws on a damaged link. The name is
// as the link has it, for the page to make a file name of.
export async function songOf(fragment) {
  const fields = new URLSearchParams(fragment.replace(/^#/, ''));
  if (fields.has('example')) return { example: fields.get('example') };
  if (!fields.has('source')) return null;
  if (fragment.length > LINK_LIMIT * 2) throw new Error('this link is too long to be a song of this page');
  let packed;
  try {
    packed = unbase64url(fields.get('source'));
  } catch {
    throw new Error('this link is damaged (its song is not base64url)');
  }
  let bytes;
  try {
    bytes = await through(packed, new DecompressionStream('deflate-raw'), SOURCE_LIMIT);
  } catch {
    throw new Error('this link is damaged (its song does not unpack)');
  }
  if (bytes === null) throw new Error(`the song in this link is larger than ${SOURCE_LIMIT} bytes`);
  return { name: fields.get('name') ?? '', source: new TextDecoder().decode(bytes) };
}
