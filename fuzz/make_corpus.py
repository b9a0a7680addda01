#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: small hand-made songs, one file each.

Every song is laid out as: header (count byte, channel offset words, phrase
table word, two reserved words), then the channel streams, then the phrase
table and the phrases or sections they refer to. The Song helper below places
the pieces and fills in their 16-bit little-endian offsets.

Run from anywhere: python3 fuzz/make_corpus.py [BUILD_DIR]  (rewrites
fuzz/corpus/). With BUILD_DIR the assembled demo songs BUILD_DIR/songs/*.kvt
are copied in as well, as song-NAME.kvt; without it the copies already there
are kept.

It also rewrites the assembler's seed corpus fuzz/corpus-source/: the demo
songs' sources (song-NAME.kvts), the examples of docs/song-source.md
(doc-N.kvts), the song sources of the song tools' tests (test-NAME-N.kvts)
and, with BUILD_DIR, the listings of BUILD_DIR/kvt dump for every song of
fuzz/corpus/ (dump-NAME.kvts, dump24-NAME.kvts with --tpq 24; up to 32 KiB); without
BUILD_DIR the listings already there are kept.
"""

import os
import re
import shutil
import subprocess
import sys

# Command bytes.
REST, GATE, JUMP, REPEAT_CALL, LOOP, LOOP_END = 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5
TRANSPOSE, TEMPO, INSTRUMENT, VOLUME, ENVELOPE = 0xE6, 0xE7, 0xE8, 0xE9, 0xEA
DETUNE, NOTE, PORTA, PORTA_ON, PORTA_OFF, MODE = 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF0
VIBRATO, SKIP1, SKIP2A, SKIP2B, SKIP2C, LOOP_BREAK = 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6
NOP, HOLD_ON, HOLD_OFF, EXPRESSION, EXPRESSION_ADD = 0xF7, 0xF8, 0xF9, 0xFA, 0xFB
END = 0x00
EXT_LENGTH = 0x7F


def n(note):
    """Note byte for note number 12 to 107 (in phrase mode: phrase note - 12)."""
    assert 12 <= note <= 107
    return note + 116


def s8(v):
    return v & 0xFF


class Ref:
    """A named position in the song, resolved when the song is laid out."""

    def __init__(self, name):
        self.name = name


class Song:
    def __init__(self, zero_prefix=False, count=None):
        self.zero_prefix = zero_prefix
        self.count = count
        self.channels = []  # lists of items
        self.pieces = []  # (name, items) placed after the channels
        self.phrase_table = None  # list of piece names

    def channel(self, *items):
        self.channels.append(list(items))

    def piece(self, name, *items):
        self.pieces.append((name, list(items)))

    def phrases(self, *names):
        self.phrase_table = list(names)

    def build(self):
        count = len(self.channels) if self.count is None else self.count
        head = 1 if self.zero_prefix else 0
        header_len = head + 1 + 2 * count + 6
        positions = {}
        body = []

        def place(name, items):
            positions[name] = header_len + len(body)
            for item in items:
                body.append(item)

        for i, items in enumerate(self.channels):
            place(f"ch{i}", items)
        for name, items in self.pieces:
            place(name, items)
        if self.phrase_table is not None:
            positions["phrase_table"] = header_len + len(body)
            for name in self.phrase_table:
                body.append(Ref(name))
                body.append(None)  # high byte of the word
        out = bytearray()
        if self.zero_prefix:
            out.append(0)
        out.append(count)

        def word(v):
            out.extend((v & 0xFF, (v >> 8) & 0xFF))

        for i in range(count):
            word(positions.get(f"ch{i}", 0))
        word(positions.get("phrase_table", 0))
        word(0)
        word(0)
        assert len(out) == header_len
        i = 0
        while i < len(body):
            item = body[i]
            if isinstance(item, Ref):
                word(positions[item.name])
                i += 2 if i + 1 < len(body) and body[i + 1] is None else 1
                continue
            out.append(item & 0xFF)
            i += 1
        return bytes(out)


def ref(name):
    """A 16-bit offset operand: the Ref and a placeholder for its high byte."""
    return [Ref(name), None]


def flat(*parts):
    items = []
    for p in parts:
        if isinstance(p, (list, tuple)):
            items.extend(p)
        else:
            items.append(p)
    return items


def songs():
    out = {}

    out["empty"] = b""
    out["no-channels-prefixed"] = bytes([0, 0])

    # One note: length 12, note 40, end.
    s = Song()
    s.channel(12, n(40), END)
    out["one-note"] = s.build()

    # Zero prefix byte, two channels.
    s = Song(zero_prefix=True)
    s.channel(6, n(60), n(64), n(67), END)
    s.channel(INSTRUMENT, 2, 12, n(48), END)
    out["prefix-two-channels"] = s.build()

    # Every command at least once, on one channel.
    s = Song()
    s.channel(*flat(
        GATE, 50, TEMPO, 150, INSTRUMENT, 1, VOLUME, 100, EXPRESSION, 100,
        EXPRESSION_ADD, s8(-3), ENVELOPE, 120, 90, 100, 80, DETUNE, s8(-20),
        TRANSPOSE, 2, 4, n(60), REST, NOTE, 0x45, NOTE, 0xB0,
        PORTA, s8(-5), 90, PORTA_ON, n(62), n(65), PORTA_OFF,
        VIBRATO, 30, 140, 100, 120, n(67),
        MODE, 2, n(69), MODE, 0, SKIP1, 0x99, SKIP2A, 1, 2, SKIP2B, 3, 4, SKIP2C, 5, 6,
        NOP, 0xFC, 0xFD, 0xFE, 0xFF, HOLD_ON, n(70), n(72), HOLD_OFF, n(74),
        LOOP, 2, n(60), LOOP_BREAK, n(62), LOOP_END,
        REPEAT_CALL, ref("section"), 2,
        JUMP, ref("tail")))
    s.piece("section", 3, n(55), n(57), END)
    s.piece("tail", EXT_LENGTH, 5, n(50), END)
    out["every-command"] = s.build()

    # Phrases: phrase mode, nested phrase calls, CMD_NOTE inside phrase mode.
    s = Song()
    s.channel(MODE, 1, n(12), n(13), n(12), MODE, 0, 4, n(60), END)
    s.channel(MODE, 1, n(14), NOTE, 0x30, END)
    s.piece("p0", 4, NOTE, 60, NOTE, 64, END)
    s.piece("p1", n(12), NOTE, 67, n(12), END)  # calls phrase 0 twice
    s.piece("p2", n(13), n(12), END)
    s.phrases("p0", "p1", "p2")
    out["phrases-nested"] = s.build()

    # Repeat calls and inline loops, nested, with breaks, plus a repeat count
    # of 0 (65536 passes) around a short body that the fuzzer can shorten.
    s = Song()
    s.channel(*flat(
        2, LOOP, 3, n(60), LOOP, 2, n(64), LOOP_BREAK, n(65), LOOP_END, n(67), LOOP_END,
        REPEAT_CALL, ref("sec"), 3, LOOP, 1, LOOP_BREAK, n(70), LOOP_END, END))
    s.channel(*flat(INSTRUMENT, 4, REPEAT_CALL, ref("sec2"), 2, END))
    s.channel(*flat(INSTRUMENT, 2, 1, LOOP, 0, n(80), LOOP_END, END))
    s.piece("sec", LOOP, 2, n(72), LOOP_END, END)
    s.piece("sec2", *flat(1, n(50), REPEAT_CALL, ref("sec"), 2, END))
    out["loops-and-repeats"] = s.build()

    # Portamento: from the previous note, with intervals both ways, legato.
    s = Song()
    s.channel(*flat(
        INSTRUMENT, 1, PORTA, 0, 100, PORTA_ON, 12, n(40), n(52), n(45),
        PORTA, 7, 120, n(60), PORTA, s8(-7), 60, n(60), HOLD_ON, n(62), n(64),
        HOLD_OFF, n(66), PORTA, 0, 255, n(30), n(100), PORTA_OFF, n(60), END))
    s.channel(*flat(INSTRUMENT, 4, TEMPO, 255, PORTA, 12, 140, PORTA_ON, 24, n(50),
                    TEMPO, 30, n(40), END))
    out["portamento"] = s.build()

    # Vibrato: delays, fade-ins, depths, across instruments, legato keeping it.
    s = Song()
    s.channel(VIBRATO, 21, 128, 128, 96, 40, n(69), VIBRATO, 255, 160, 160, 200, n(60), END)
    s.channel(INSTRUMENT, 3, VIBRATO, 60, 144, 0, 0, MODE, 2, 60, n(57), HOLD_ON, n(59), END)
    s.channel(INSTRUMENT, 5, VIBRATO, 10, 213, 255, 255, 30, n(72), END)
    out["vibrato"] = s.build()

    # Envelopes: attack only, decay to sustain and fade, sustain above 127,
    # changed mid-note, with expression steps.
    s = Song()
    s.channel(*flat(
        ENVELOPE, 100, 0, 127, 0, 20, n(60),
        ENVELOPE, 200, 120, 100, 90, n(62),
        ENVELOPE, 150, 200, 255, 255, n(64),
        ENVELOPE, 41, 41, 0, 41, n(65),
        EXPRESSION, 0, EXPRESSION_ADD, 40, EXPRESSION_ADD, 40, n(67), END))
    s.channel(INSTRUMENT, 9, ENVELOPE, 160, 100, 60, 100, 30, n(60), REST,
              ENVELOPE, 255, 255, 0, 255, n(60), END)
    out["envelopes"] = s.build()

    # Every instrument once, including the shared entry 11/12 and an index
    # out of range, with notes high and low (102 to 105 land in the table's
    # top semitones).
    items = []
    for i in range(17):
        items += [INSTRUMENT, i, 3, n(48 + i), n(84 + i // 2)]
    items += [INSTRUMENT, 17, n(60), INSTRUMENT, 255, n(102), n(105), END]
    s = Song()
    s.channel(*items)
    out["every-instrument"] = s.build()

    # Six channels, one voice each of every kind, and a header with a count
    # above six whose extra words must be skipped.
    s = Song(count=9)
    s.channel(INSTRUMENT, 0, 8, n(48), n(55), END)
    s.channel(INSTRUMENT, 1, 8, n(60), END)
    s.channel(INSTRUMENT, 2, 8, n(64), END)
    s.channel(INSTRUMENT, 3, 8, n(67), END)
    s.channel(INSTRUMENT, 4, 8, n(71), END)
    s.channel(INSTRUMENT, 11, 8, n(60), END)
    s.channel(1, n(20), END)  # channels 6 to 8: present, never played
    out["count-nine"] = s.build()

    # Tempo changes, including 0 (the song never ends) and the maximum.
    s = Song()
    s.channel(TEMPO, 255, 4, n(60), TEMPO, 1, n(62), TEMPO, 0, n(64), END)
    s.channel(2, n(50), n(52), END)
    out["tempo-changes"] = s.build()

    # Extreme operands: loud volumes and expressions, extreme transposition and
    # detune, notes 0x00 and 0xFF through CMD_NOTE, gate values around 100.
    s = Song()
    s.channel(*flat(
        VOLUME, 255, EXPRESSION, 255, 2, n(107), TRANSPOSE, 127, DETUNE, 127, n(107),
        TRANSPOSE, s8(-128), DETUNE, s8(-128), n(12), NOTE, 0x00, NOTE, 0xFF,
        GATE, 100, n(60), GATE, 0, n(60), GATE, 255, n(60),
        LOOP, 50, EXPRESSION_ADD, 127, LOOP_END, n(60),
        EXT_LENGTH, 0x7E, NOTE, 0x7F, EXT_LENGTH, 0xFF, REST, END))
    out["extreme-operands"] = s.build()

    # Malformed: loop ends and breaks on an empty stack, a jump past the
    # image, a jump onto itself, nine nested pushes, a phrase calling itself
    # and a phrase number beyond the table; then the same song with a channel
    # offset past the image, a header cut short, and a repeat call of itself.
    s = Song()
    s.channel(LOOP_END, LOOP_BREAK, 4, n(60), JUMP, 0xF0, 0xFF)
    s.channel(JUMP, *ref("ch1"))
    s.channel(*flat([LOOP, 2] * 9, n(60), END))
    s.channel(MODE, 1, n(12), n(107), END)
    s.phrases("ch3")
    out["malformed"] = s.build()
    bad = bytearray(s.build())
    bad[1:3] = (0xFF, 0xFF)  # channel 0 far outside
    out["malformed-offsets"] = bytes(bad)
    out["header-cut-short"] = bytes([0x05, 0x09, 0x00, 0x0C])
    s = Song()
    s.channel(REPEAT_CALL, *ref("ch0"), 2)  # calls itself until the stack is full
    out["repeat-call-self"] = s.build()

    # An image longer than 65536 bytes: a stream placed near the top of the
    # offset range runs on past it.
    big = bytearray(65540)
    big[0] = 1
    big[1:3] = (0xF8, 0xFF)
    stream = bytes([1, n(60), n(62), n(64), n(65), n(67), n(69), n(71), n(72), n(74),
                    n(76), n(77), n(79), END])
    big[0xFFF8:0xFFF8 + len(stream)] = stream
    out["longer-than-offsets"] = bytes(big)

    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(here, "corpus")
    build_dir = sys.argv[1] if len(sys.argv) > 1 else None
    os.makedirs(target, exist_ok=True)
    for name in os.listdir(target):
        if name.endswith(".kvt") and (build_dir or not name.startswith("song-")):
            os.remove(os.path.join(target, name))
    made = songs()
    for name, data in made.items():
        with open(os.path.join(target, name + ".kvt"), "wb") as f:
            f.write(data)
    copied = 0
    if build_dir:
        songs_dir = os.path.join(build_dir, "songs")
        for name in sorted(os.listdir(songs_dir)):
            if name.endswith(".kvt"):
                shutil.copyfile(os.path.join(songs_dir, name),
                                os.path.join(target, "song-" + name))
                copied += 1
    print(f"wrote {len(made)} songs and copied {copied} to {target}", file=sys.stderr)
    write_sources(os.path.dirname(here), target, build_dir)


# A C++ string literal, and a run of them that the compiler joins into one.
LITERAL = r'"(?:[^"\\\n]|\\.)*"'
JOINED = re.compile(LITERAL + r'(?:\s*' + LITERAL + r')*')
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'", "0": "\0"}
# Words that only a song source holds.
SOURCE_WORDS = re.compile(r"\b(channel|no_header|prefix|phrase|tpq|define)\b")


def literals(cpp):
    for joined in JOINED.finditer(cpp):
        parts = re.findall(LITERAL, joined.group(0))
        text = "".join(p[1:-1] for p in parts)
        yield re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), text)


def doc_examples(markdown):
    """The indented blocks of the format's description that are song source."""
    block = []
    for line in markdown.split("\n") + [""]:
        if line.startswith("    ") or (block and line == ""):
            block.append(line[4:])
            continue
        text = "\n".join(block).strip("\n") + "\n"
        block = []
        if SOURCE_WORDS.search(text) and not text.startswith("kvt "):
            yield text
        if line.startswith("    "):
            block.append(line[4:])


def write_sources(root, corpus, build_dir):
    target = os.path.join(root, "fuzz", "corpus-source")
    os.makedirs(target, exist_ok=True)
    for name in os.listdir(target):
        if name.endswith(".kvts") and (build_dir or not name.startswith("dump")):
            os.remove(os.path.join(target, name))
    written = {}
    songs_dir = os.path.join(root, "songs")
    for name in sorted(os.listdir(songs_dir)):
        if name.endswith(".kvts"):
            with open(os.path.join(songs_dir, name)) as f:
                written["song-" + name] = f.read()
    with open(os.path.join(root, "docs", "song-source.md")) as f:
        for i, text in enumerate(doc_examples(f.read()), 1):
            written[f"doc-{i}.kvts"] = text
    tests_dir = os.path.join(root, "tests")
    for name in sorted(os.listdir(tests_dir)):
        if name.startswith("songtools_") and name.endswith(".cpp"):
            with open(os.path.join(tests_dir, name)) as f:
                found = [t for t in literals(f.read()) if SOURCE_WORDS.search(t)]
            stem = name[len("songtools_"):-len("_test.cpp")]
            for i, text in enumerate(dict.fromkeys(found), 1):
                written[f"test-{stem}-{i}.kvts"] = text
    if build_dir:
        kvt = os.path.abspath(os.path.join(build_dir, "kvt"))
        for name in sorted(os.listdir(corpus)):
            if name.endswith(".kvt"):
                for prefix, extra in (("dump", []), ("dump24", ["--tpq", "24"])):
                    listing = subprocess.run([kvt, "dump", name] + extra, cwd=corpus,
                                             capture_output=True, check=True, text=True).stdout
                    if len(listing) <= 32768:  # the long ones make slow seeds
                        written[f"{prefix}-{name}s"] = listing
    for name, text in written.items():
        with open(os.path.join(target, name), "w") as f:
            f.write(text)
    print(f"wrote {len(written)} song sources to {target}", file=sys.stderr)


if __name__ == "__main__":
    main()
