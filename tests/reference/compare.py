#!/usr/bin/env python3
"""Render many generated songs with the kvt tool and with the reference model
(kvt_ref.py) and report the first differing block and sample of each song.

The songs come from a fixed seed: mostly well-formed songs that use every
command with ordinary and extreme operands, every instrument, nested phrases,
repeat calls, inline loops with breaks, portamento, vibrato, envelopes, tempo
changes, hold and legato, and one to nine channels with and without the zero
prefix; plus hand-made and mutated malformed songs (offsets outside the image,
truncated headers, an empty file, self-jumps, a full loop stack, the event
bound, images past 64 KiB).

Usage:
    compare.py --kvt PATH/TO/kvt [--quick] [--count N] [--seed S] [--jobs J]
               [--save DIR] [--verbose] [--coverage]
Exit status 0 when every song matches, 1 otherwise.
"""

import argparse
import collections
import multiprocessing
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvt_ref  # noqa: E402

# ---------------------------------------------------------------- assembler


class Ref:
    """A 16-bit little-endian reference to a label, resolved at layout time."""

    __slots__ = ("label", "add")

    def __init__(self, label, add=0):
        self.label = label
        self.add = add


def layout(header_tokens, chunks):
    """header_tokens and each chunk's tokens are ints (bytes) and Refs.
    chunks: list of (label, tokens). Returns the file bytes."""
    out = bytearray()
    labels = {}
    fixups = []

    def emit(tokens):
        for t in tokens:
            if isinstance(t, Ref):
                fixups.append((len(out), t))
                out.extend(b"\0\0")
            else:
                out.append(t & 0xFF)

    emit(header_tokens)
    for label, tokens in chunks:
        labels[label] = len(out)
        emit(tokens)
    for pos, ref in fixups:
        v = (labels[ref.label] + ref.add) & 0xFFFF
        out[pos] = v & 0xFF
        out[pos + 1] = v >> 8
    return bytes(out)


# ---------------------------------------------------------------- generator


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.chunks = []
        self.n = 0
        self.phrases = []  # (label, stack entries needed)

    def new_label(self, prefix):
        self.n += 1
        return "%s%d" % (prefix, self.n)

    def pick(self, table):
        """table: list of (weight, value)."""
        total = sum(w for w, _ in table)
        r = self.rng.uniform(0, total)
        for w, v in table:
            r -= w
            if r <= 0:
                return v
        return table[-1][1]

    # operands -------------------------------------------------------

    def u8(self, *special):
        rng = self.rng
        if special and rng.random() < 0.3:
            return rng.choice(special)
        return rng.randrange(256)

    def note_byte(self):
        rng = self.rng
        if rng.random() < 0.85:
            return rng.randrange(0x98, 0xCC)
        return rng.randrange(0x80, 0xE0)

    def length_tokens(self):
        rng = self.rng
        r = rng.random()
        if r < 0.75:
            return [rng.randrange(1, 13)]
        if r < 0.9:
            return [rng.randrange(1, 0x7F)]
        if r < 0.97:
            return [0x7F, rng.randrange(127, 256)]
        return [0x7F, rng.randrange(0, 127)]

    def command_tokens(self):
        rng = self.rng
        kind = self.pick([
            (3, "gate"), (2, "transpose"), (3, "tempo"), (6, "instrument"), (3, "volume"),
            (5, "envelope"), (2, "detune"), (4, "porta"), (3, "porta_on"), (2, "porta_off"),
            (1, "mode"), (4, "vibrato"), (1, "skip"), (2, "nop"), (2, "hold_on"),
            (2, "hold_off"), (2, "expression"), (2, "expression_add"), (2, "note_cmd"),
        ])
        if kind == "gate":
            return [0xE1, self.u8(0, 1, 50, 99, 100, 101, 200, 255)]
        if kind == "transpose":
            t = rng.choice([rng.randrange(-12, 13), rng.randrange(-128, 128)])
            return [0xE6, t & 0xFF]
        if kind == "tempo":
            x = self.pick([(1, 0), (6, 255), (2, 1), (3, rng.randrange(2, 60)),
                           (30, rng.randrange(60, 256))])
            return [0xE7, x]
        if kind == "instrument":
            i = rng.randrange(17) if rng.random() < 0.93 else rng.randrange(17, 256)
            return [0xE8, i]
        if kind == "volume":
            v = rng.randrange(128) if rng.random() < 0.8 else rng.randrange(256)
            return [0xE9, v]
        if kind == "envelope":
            a = self.u8(0, 41, 42, 255)
            d = self.u8(0, 41, 42, 100, 255)
            s = self.u8(0, 126, 127, 128, 255)
            f = self.u8(0, 41, 42, 255)
            return [0xEA, a, d, s, f]
        if kind == "detune":
            return [0xEB, rng.randrange(256)]
        if kind == "porta":
            i = self.pick([(4, 0), (6, rng.randrange(-12, 13)), (1, rng.randrange(-128, 128))])
            s = self.pick([(6, rng.randrange(60, 170)), (2, rng.randrange(256)), (1, 0),
                           (1, 255), (1, 161), (1, 162)])
            return [0xED, i & 0xFF, s]
        if kind == "porta_on":
            return [0xEE]
        if kind == "porta_off":
            return [0xEF]
        if kind == "mode":
            # bit 0 stays clear here: phrase mode is entered by phrase blocks
            return [0xF0, rng.randrange(256) & ~1]
        if kind == "vibrato":
            depth = self.u8(0, 1, 21, 255)
            rate = self.pick([(8, rng.randrange(100, 200)), (2, rng.randrange(214)),
                              (1, rng.randrange(214, 256))])
            delay = self.pick([(8, rng.randrange(128, 214)), (2, rng.randrange(256)),
                               (1, 0)])
            fade = self.pick([(6, rng.randrange(100, 214)), (2, rng.randrange(256))])
            return [0xF1, depth, rate, delay, fade]
        if kind == "skip":
            c = rng.choice([0xF2, 0xF3, 0xF4, 0xF5])
            return [c] + [rng.randrange(256) for _ in range(1 if c == 0xF2 else 2)]
        if kind == "nop":
            return [rng.choice([0xF7, 0xFC, 0xFD, 0xFE, 0xFF])]
        if kind == "hold_on":
            return [0xF8]
        if kind == "hold_off":
            return [0xF9]
        if kind == "expression":
            return [0xFA, self.u8(0, 127, 255)]
        if kind == "expression_add":
            return [0xFB, rng.choice([rng.randrange(-10, 11), rng.randrange(-128, 128)]) & 0xFF]
        if kind == "note_cmd":
            return [0xEC, rng.randrange(256)]
        raise AssertionError(kind)

    # bodies ---------------------------------------------------------

    def body(self, items, stack_used, depth, need_sound=False):
        """Tokens of a run of events in note mode (phrase bit clear).
        Loop-stack entries used stay within 8 - stack_used."""
        rng = self.rng
        toks = []
        sounded = False
        for _ in range(items):
            kind = self.pick([
                (25, "note"), (9, "length"), (6, "rest"), (32, "command"),
                (5 if stack_used < 8 and depth < 3 else 0, "loop"),
                (4 if stack_used < 8 and depth < 3 else 0, "repeat"),
                (4 if self.phrases and depth < 3 else 0, "phrases"),
                (2, "legato"), (2, "slide"),
            ])
            if kind == "note":
                toks.append(self.note_byte())
                sounded = True
            elif kind == "length":
                toks += self.length_tokens()
            elif kind == "rest":
                toks.append(0xE0)
                sounded = True
            elif kind == "command":
                toks += self.command_tokens()
            elif kind == "loop":
                n = self.pick([(10, rng.randrange(1, 5)), (1, rng.randrange(5, 12))])
                inner = self.body(rng.randrange(1, 6), stack_used + 1, depth + 1, True)
                toks += [0xE4, n] + inner
                if n >= 2 and rng.random() < 0.4:
                    toks += [0xF6] + self.body(rng.randrange(1, 4), stack_used + 1, depth + 1)
                toks.append(0xE5)
                sounded = True
            elif kind == "repeat":
                label = self.new_label("sec")
                n = self.pick([(10, rng.randrange(1, 5)), (1, 1)])
                sec = self.body(rng.randrange(1, 8), stack_used + 1, depth + 1, True) + [0]
                self.chunks.append((label, sec))
                toks += [0xE3, Ref(label), n]
                sounded = True
            elif kind == "phrases":
                usable = [i for i, (_, need) in enumerate(self.phrases)
                          if stack_used + need <= 8]
                if not usable:
                    continue
                m = rng.randrange(256)
                toks += [0xF0, m | 1]
                for _ in range(rng.randrange(1, 4)):
                    toks.append(0x80 + rng.choice(usable))
                toks += [0xF0, m & ~1]
                sounded = True
            elif kind == "legato":
                toks += [0xF8] + [self.note_byte() for _ in range(rng.randrange(1, 4))]
                toks += [0xF9] + [self.note_byte() for _ in range(rng.randrange(1, 3))]
                sounded = True
            elif kind == "slide":
                toks += self.command_tokens() if rng.random() < 0.3 else []
                toks += [0xED, self.pick([(3, 0), (3, rng.randrange(-7, 8))]) & 0xFF,
                         rng.randrange(80, 160), 0xEE]
                toks += [self.note_byte() for _ in range(rng.randrange(1, 4))]
                if rng.random() < 0.5:
                    toks.append(0xEF)
                sounded = True
        if need_sound and not sounded:
            toks.append(self.note_byte())
        return toks

    def make_phrases(self, count):
        """Phrase i calls only phrases above i, so calls never recurse."""
        rng = self.rng
        labels = ["phr%d" % i for i in range(count)]
        self.phrases = []  # phrase bodies call phrases only through the lines above
        needs = [0] * count
        bodies = [None] * count
        for i in reversed(range(count)):
            higher = list(range(i + 1, count))
            toks = []
            need = 1
            if higher and rng.random() < 0.5:
                # a phrase of phrase calls (phrase mode is on when it is called)
                for _ in range(rng.randrange(1, 3)):
                    j = rng.choice(higher)
                    toks.append(0x80 + j)
                    need = max(need, 1 + needs[j])
            if need < 8:
                # its own entry, plus at most one loop level inside (depth 2)
                need = max(need, 2)
                m = rng.randrange(256)
                toks += [0xF0, m & ~1]
                toks += self.body(rng.randrange(2, 8), 1, 2, True)
                toks += [0xF0, m | 1]
            toks.append(0)
            needs[i] = need
            bodies[i] = toks
        for i in range(count):
            self.chunks.append((labels[i], bodies[i]))
        self.phrases = [(labels[i], needs[i]) for i in range(count)]
        return labels


def gen_song(seed):
    """One mostly well-formed song. Returns (bytes, blocks to render)."""
    rng = random.Random(seed)
    g = Gen(rng)
    nphr = g.pick([(2, 0), (5, rng.randrange(1, 9))])
    phrase_labels = g.make_phrases(nphr)
    count = g.pick([(3, 1), (3, 2), (3, 3), (3, 4), (2, 5), (4, 6), (1, 7), (1, 8), (1, 9)])
    prefix = rng.random() < 0.3
    header = ([0] if prefix else []) + [count]
    for k in range(count):
        header.append(Ref("ch%d" % k))
    header.append(Ref("ptab"))
    header += [rng.randrange(256) for _ in range(4)]
    chunks = [("ptab", [Ref(label) for label in phrase_labels] or [0, 0])]
    for k in range(count):
        lead = []
        if rng.random() < 0.8:
            lead += [0xE8, rng.randrange(17)]
        if rng.random() < 0.5:
            lead += [0xE7, rng.randrange(100, 256)]
        toks = lead + g.body(rng.randrange(8, 40), 0, 0, True)
        if rng.random() < 0.5:
            toks += [0]
        else:
            toks += [0xE2, Ref("ch%d" % k, len(lead))]
        chunks.append(("ch%d" % k, toks))
    chunks += g.chunks
    data = layout(header, chunks)
    return data, rng.randrange(300, 2000)


# ---------------------------------------------------------------- malformed songs


def hdr(count, offsets, ptab=0, prefix=False):
    out = bytearray([0] if prefix else [])
    out.append(count)
    for o in offsets:
        out += struct.pack("<H", o)
    out += struct.pack("<H", ptab) + b"\0\0\0\0"
    return out


S = 9  # size of a one-channel header without zero prefix


def one_channel(stream, prefix=False, ptab=None, extra=b""):
    """Header for one channel whose stream starts right after the header
    (at byte S = 9, or 10 with the zero prefix)."""
    start = S + 1 if prefix else S
    body = bytes(stream)
    p = ptab if ptab is not None else (start + len(body)) & 0xFFFF
    return bytes(hdr(1, [start], p, prefix)) + body + bytes(extra)


def fixed_songs(limit=None):
    """(name, bytes, blocks): hand-made edge and malformed cases. The cases
    of the event bound are built around limit (the model's by default)."""
    if limit is None:
        limit = kvt_ref.EVENT_LIMIT
    songs = []

    def add(name, data, blocks=400):
        songs.append((name, bytes(data), blocks))

    add("empty file", b"")
    add("single zero byte", b"\x00")
    add("zero prefix, count 0", b"\x00\x00")
    add("count 3, header cut after one word", b"\x03\x08\x00")
    add("count 2, offsets past the end", hdr(2, [0x4000, 0xFFFF]) + b"\x9c")
    add("stream runs off the image", one_channel([0x0C, 0x9C, 0xE8, 0x03, 0xB0]))
    add("example 0C 9C 00", one_channel([0x0C, 0x9C, 0x00]))
    add("self jump", one_channel([0x9C, 0xE2, S + 1, 0x00]))
    add("self jump first", one_channel([0xE2, S, 0x00]))
    add("jump outside the image", one_channel([0x06, 0xA0, 0xE2, 0x00, 0xF0]))
    add("repeat call outside the image", one_channel([0x06, 0xA0, 0xE3, 0x00, 0xF0, 0x03, 0xA4]))
    add("nine nested loops", one_channel([0x04, 0xA0] + [0xE4, 0x02] * 9 + [0xA4, 0xE5] * 9))
    add("eight nested loops", one_channel([0x04] + [0xE4, 0x02] * 8 + [0xA4] + [0xE5] * 8 +
                                          [0xB0]), 800)
    add("loop end and break on empty stack", one_channel([0x05, 0xE5, 0xA0, 0xF6, 0xA4, 0xE5]))
    add("loop of only commands, 65536 passes", one_channel([0x9C, 0xE4, 0x00, 0xF7, 0xE5, 0xA0]))
    add("phrase table outside the image", one_channel([0x06, 0xF0, 0x01, 0x80, 0x85], ptab=0xF000))
    add("phrase table inside header", one_channel([0x06, 0xF0, 0x01, 0x81, 0x9C], ptab=0))
    add("phrase calls itself", one_channel([0x03, 0xF0, 0x01, 0x80], ptab=S + 4,
                                           extra=struct.pack("<H", S + 1)))
    add("break on first pass of n=1 loop", one_channel([0x05, 0xE4, 0x01, 0xA0, 0xF6, 0xA4, 0xE5,
                                                        0xA8]))
    add("repeat count 0", one_channel([0x02, 0xE3, S + 6, 0x00, 0x00, 0x00, 0xA0, 0x00]), 300)
    add("repeat of an empty section, count 0",
        one_channel([0x02, 0xE3, S + 4, 0x00, 0x00, 0xA0, 0x00]), 300)
    add("tempo 0 then slide", one_channel([0x04, 0xED, 0x05, 0x80, 0xEE, 0xA0, 0xE7, 0x00, 0xA4]))
    add("tempo 0 before porta", one_channel([0x04, 0xE7, 0x00, 0xED, 0x05, 0x80, 0xEE, 0xA0]))
    add("porta speed 255 at tempo 4080", one_channel([0x10, 0xE7, 0xFF, 0xED, 0x30, 0xFF, 0xEE,
                                                      0xC0, 0xA0, 0x00]), 600)
    add("huge volume and expression", one_channel([0x20, 0xE9, 0xFF, 0xFA, 0xFF, 0xA0, 0xFB, 0x7F,
                                                   0xA4, 0xE9, 0xA0, 0xA8, 0x00]), 600)
    add("extreme transpose", one_channel([0x10, 0xE6, 0x7F, 0xA0, 0xE8, 0x07, 0xA0, 0xE6, 0x80,
                                          0x80, 0xE8, 0x02, 0x80, 0x00]), 600)
    add("vibrato rates 214..255", one_channel([0x20, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0xA0,
                                               0xF1, 0x80, 0xD6, 0xF0, 0xF0, 0xA4, 0x00]), 800)
    add("note command extremes", one_channel([0x08, 0xEC, 0x00, 0xEC, 0x7F, 0xEC, 0x80, 0xEC,
                                              0xFF, 0xE8, 0x0B, 0xEC, 0xFF, 0x00]), 600)
    add("instrument 17 and 255", one_channel([0x08, 0xE8, 0x04, 0xA0, 0xE8, 0x11, 0xA4, 0xE8,
                                              0xFF, 0xA8, 0x00]))
    add("gate 100, 0, 101, 255", one_channel([0x18, 0xE1, 0x64, 0xA0, 0xE1, 0x00, 0xA4, 0xE1,
                                              0x65, 0xA8, 0xE1, 0xFF, 0xAC, 0x00]), 800)
    add("long lengths", one_channel([0x7F, 0x00, 0xA0, 0x7F, 0xFF, 0xA4, 0x00]), 2000)
    add("nine channels", bytes(hdr(9, [25] * 9, 0)) + bytes([0x06, 0xA0, 0xA4, 0x00]))
    add("nine channels, distinct streams", bytes(hdr(9, [25 + 3 * k for k in range(9)], 0)) +
        bytes(sum(([0x06, 0x98 + 4 * k, 0x00] for k in range(9)), [])))
    add("zero prefix two channels", bytes(hdr(2, [12, 14], 0, prefix=True)) +
        bytes([0x9C, 0x00, 0xE8, 0x05, 0x0C, 0xA8, 0x00]))
    # event bound: limit - 1 no-ops and a note (limit events) play the note;
    # limit no-ops end the channel before it.
    add("%d no-ops then a note" % (limit - 1), one_channel([0xF7] * (limit - 1) + [0xA0, 0x00]), 60)
    add("%d no-ops then a note" % limit, one_channel([0xF7] * limit + [0xA0, 0x00]), 60)
    # image past 64 KiB: the loop start is stored modulo 65536
    big = bytearray(hdr(1, [0xFFF0], 0)) + bytearray([0xF7] * (0xFFF0 - 8))
    big += bytes([0xF7] * 0x20) + bytes([0xE4, 0x03, 0x04, 0xA0, 0xE5, 0x00])
    big[18:22] = bytes([0x03, 0xA8, 0xE5, 0x00])  # where the wrapped loop start points
    add("loop start past 64 KiB", big, 300)
    # the event bound counts event bytes, not operand bytes
    add("%d two-byte commands then a note" % (limit - 1),
        one_channel([0xE1, 0x32] * (limit - 1) + [0xA0, 0x00]), 40)
    add("%d extended lengths, a length and a note" % (limit - 2),
        one_channel([0x7F, 0x05] * (limit - 2) + [0x01, 0xA0, 0x00]), 40)
    add("%d two-byte commands then a note" % limit,
        one_channel([0xE1, 0x32] * limit + [0xA0, 0x00]), 40)
    # phrase calls and their returns count as events: with c calls of an
    # empty phrase the note is event 2c + 3
    for calls in ((limit - 3) // 2, (limit - 3) // 2 + 1):
        stream = [0xF0, 0x01] + [0x80] * calls + [0xF0, 0x00, 0xA0, 0x00]
        add("%d calls of an empty phrase then a note" % calls,
            one_channel(stream, extra=struct.pack("<H", S + len(stream) - 1)), 40)
    # expression added past the 32-bit range: 20 passes of 100 steps of +127
    # per tick (2023 events), so that the sum wraps after about 44 ticks
    add("expression wraps at 32 bits",
        one_channel([0x01, 0xE9, 0x7F, 0xA0, 0xE4, 0x14] + [0xFB, 0x7F] * 100 +
                    [0xE5, 0xE0, 0xE2, S + 4, 0x00]), 400)
    # vibrato fade-in whose 16-bit depth wraps before it reaches full depth
    add("vibrato fade wraps", one_channel([0x7F, 0x7F, 0xE8, 0x02, 0xF1, 0xFF, 0x90, 0xD6, 0xC8,
                                           0xB0, 0x00]), 1200)
    add("vibrato fade wraps, depth 200", one_channel([0x7F, 0x7F, 0xE8, 0x04, 0xF1, 0xC8, 0xA0,
                                                      0xD0, 0xCE, 0xB0, 0x00]), 1200)
    # long runs: the 32-bit phase of a generated wave wraps after 512 blocks
    # at the top step; a delay operand of 0 holds the vibrato back 8192 blocks
    add("phase wraps at 32 bits", one_channel([0x7F, 0x7F, 0xE6, 0x30, 0xDF, 0x00]), 1500)
    add("vibrato delay 8192 blocks", one_channel([0xF1, 0x40, 0x90, 0x00, 0xC0, 0xF8, 0x7F, 0x7E,
                                                  0xA0, 0xA4, 0xA0, 0xA4, 0x00]), 9000)
    # delay rate 3 (operand 5) reaches exactly 16383, which does not end the delay
    add("vibrato delay count reaches 16383", one_channel([0xF1, 0x40, 0x90, 0x05, 0xC0, 0xF8, 0x7F,
                                                          0x7E, 0xA0, 0xA4, 0xA0, 0x00]), 5600)
    # a loop break on the only pass of a loop of 1 goes to the exit word that
    # an earlier entry left at that stack position (here a repeat call's section)
    add("break of n=1 loop uses a stale exit", one_channel([0x04, 0xE3, S + 11, 0x00, 0x01, 0xE4,
                                                           0x01, 0xF6, 0xA0, 0xE5, 0x00, 0xA8,
                                                           0x00]), 400)
    # a slide stops where it is when its channel ends; channel 1 keeps the song going
    add("slide stops when its channel ends",
        bytes(hdr(2, [11, 19], 0)) + bytes([0x01, 0xED, 0x0C, 0x40, 0xEE, 0xA0, 0x00, 0x00,
                                            0x7F, 0x40, 0xE8, 0x02, 0xB0, 0x00]), 600)
    add("count 255, short file", b"\xff\x0a\x00\x9c")
    add("count 6 from zero prefix, header cut", b"\x00\x06\x0f\x00\x0f")
    # phrase table near the top of the 16-bit range: entry 32 lies past 64 KiB
    big = bytearray(hdr(1, [9], 0xFFF0)) + bytearray([0xF0, 0x01, 0xA0, 0x00])
    big += bytearray(0x10030 - len(big))
    big += struct.pack("<H", 0x40) + bytes(14)
    big[0x40:0x44] = bytes([0x04, 0xF0, 0x00, 0xB4])
    add("phrase entry past 64 KiB", bytes(big) + bytes([0x00]), 200)
    # a phrase called from a position past 64 KiB returns modulo 65536
    big = bytearray(hdr(1, [0xFFF8], 0x30)) + bytearray(0xFFF8 - 9)
    big[0x30:0x32] = struct.pack("<H", 0x38)
    big[0x38:0x3C] = bytes([0xF0, 0x00, 0xA4, 0x00])  # phrase 0
    big[0x23:0x27] = bytes([0x03, 0xAC, 0x00, 0x00])  # where the return lands
    big += bytes([0xF7] * 0x28 + [0xF0, 0x01, 0x80, 0x00])
    add("phrase call past 64 KiB", bytes(big), 200)
    big = bytearray(hdr(1, [0xFFF8], 0)) + bytearray(0xFFF8 - 9)
    big[0x40:0x44] = bytes([0x05, 0xA8, 0x00, 0x00])  # repeated section
    big[0x24:0x28] = bytes([0x03, 0xB0, 0x00, 0x00])  # where the return lands
    big += bytes([0xF7] * 0x28 + [0xE3, 0x40, 0x00, 0x02, 0x00])
    add("repeat call past 64 KiB", bytes(big), 300)
    return songs


def random_stream_songs(seed, count):
    """Headers that hold together around streams of weighted random bytes:
    every structure the sequencer can meet, without regard to sense."""
    rng = random.Random(seed)
    out = []
    for k in range(count):
        size = rng.randrange(64, 700)
        nch = rng.randrange(1, 10)
        prefix = rng.random() < 0.3
        data = bytearray()
        if prefix:
            data.append(0)
        data.append(nch)
        hsize = len(data) + 2 * nch + 6
        for _ in range(nch):
            data += struct.pack("<H", rng.randrange(hsize, size))
        ptab = rng.randrange(hsize, size)
        data += struct.pack("<H", ptab) + bytes(4)
        while len(data) < size:
            r = rng.random()
            if r < 0.2:
                data.append(rng.randrange(0x80, 0xE0))
            elif r < 0.3:
                data.append(rng.randrange(1, 16))
            elif r < 0.33:
                data.append(0)
            elif r < 0.4:
                data += struct.pack("<H", rng.randrange(hsize, size))
            elif r < 0.75:
                data.append(rng.randrange(0xE0, 0x100))
            else:
                data.append(rng.randrange(256))
        data = data[:size]
        out.append(("random stream %d" % k, bytes(data), rng.randrange(200, 1200)))
    return out


def mutated_songs(seed, count):
    rng = random.Random(seed)
    out = []
    for k in range(count):
        data, blocks = gen_song(rng.randrange(1 << 30))
        data = bytearray(data)
        for _ in range(rng.randrange(1, 6)):
            if not data:
                break
            r = rng.random()
            pos = rng.randrange(len(data))
            if r < 0.6:
                data[pos] = rng.randrange(256)
            elif r < 0.8:
                del data[pos:]
            else:
                data.insert(pos, rng.randrange(256))
        out.append(("mutated %d" % k, bytes(data), min(blocks, 800)))
    return out


# ---------------------------------------------------------------- comparison


def run_kvt(kvt, data, blocks, workdir, tag):
    song = os.path.join(workdir, tag + ".kvt")
    out = os.path.join(workdir, tag + ".raw")
    with open(song, "wb") as f:
        f.write(data)
    r = subprocess.run([kvt, "render", song, "-o", out, "--blocks", str(blocks)],
                       capture_output=True, timeout=120)
    if r.returncode != 0:
        return None, r.stderr.decode(errors="replace").strip()
    with open(out, "rb") as f:
        raw = f.read()
    os.unlink(song)
    os.unlink(out)
    n = len(raw) // 2
    return list(struct.unpack("<%dh" % n, raw[:2 * n])), None


def compare_one(job):
    try:
        return compare_song(job)
    except Exception as exc:  # a fault in the model or the harness is a failure too
        kvt, name, data, blocks, workdir, idx = job
        return (idx, name, "comparison raised %s: %s" % (type(exc).__name__, exc), data, blocks,
                collections.Counter())


def compare_song(job):
    kvt, name, data, blocks, workdir, idx = job
    kvt_ref.COVERAGE = collections.Counter()
    got, err = run_kvt(kvt, data, blocks, workdir, "song%05d" % idx)
    if got is None:
        return (idx, name, "kvt failed: %s" % err, data, blocks, kvt_ref.COVERAGE)
    want = [s for blk in kvt_ref.render(data, blocks) for s in blk]
    if got == want:
        return (idx, name, None, data, blocks, kvt_ref.COVERAGE)
    n = min(len(got), len(want))
    first = next((i for i in range(n) if got[i] != want[i]), n)
    b, s = divmod(first, 128)
    lines = []
    if first == n:
        lines.append("length differs: kvt %d blocks, model %d blocks (same up to there)"
                     % (len(got) // 128, len(want) // 128))
    else:
        ndiff = sum(1 for i in range(n) if got[i] != want[i])
        lines.append("first difference at block %d sample %d (%d samples differ; "
                     "kvt %d blocks, model %d blocks)"
                     % (b, s, ndiff, len(got) // 128, len(want) // 128))
        lo = max(0, first - 4)
        hi = min(n, first + 8)
        lines.append("  index : " + " ".join("%7d" % (i % 128) for i in range(lo, hi)))
        lines.append("  kvt   : " + " ".join("%7d" % got[i] for i in range(lo, hi)))
        lines.append("  model : " + " ".join("%7d" % want[i] for i in range(lo, hi)))
    return (idx, name, "\n".join(lines), data, blocks, kvt_ref.COVERAGE)


def song_set(args):
    songs = []
    for name, data, blocks in fixed_songs():
        songs.append((name, data, blocks))
    rng = random.Random(args.seed)
    count = args.count if args.count is not None else (40 if args.quick else 300)
    for k in range(count):
        seed = rng.randrange(1 << 30)
        data, blocks = gen_song(seed)
        if args.quick:
            blocks = min(blocks, 500)
        songs.append(("generated seed %d" % seed, data, blocks))
    nmut = max(8, count // 5)
    songs += mutated_songs(args.seed + 1, nmut)
    songs += random_stream_songs(args.seed + 2, nmut)
    return songs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kvt", required=True, help="path of the kvt tool")
    ap.add_argument("--quick", action="store_true", help="small fixed set (for CTest)")
    ap.add_argument("--count", type=int, default=None, help="number of generated songs")
    ap.add_argument("--seed", type=int, default=20120828)
    ap.add_argument("--event-limit", type=int, default=kvt_ref.EVENT_LIMIT,
                    help="events a channel may read in one tick (the engine's choice)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--save", default=None, help="folder for the songs that differ")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--coverage", action="store_true",
                    help="list how often the model reached each behaviour")
    args = ap.parse_args()

    if kvt_ref.selftest() != 0:
        return 1
    kvt_ref.set_event_limit(args.event_limit)  # the workers inherit it
    songs = song_set(args)
    failures = 0
    coverage = collections.Counter()
    songs_reaching = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="kvt-compare-") as workdir:
        jobs = [(args.kvt, name, data, blocks, workdir, i)
                for i, (name, data, blocks) in enumerate(songs)]
        with multiprocessing.Pool(args.jobs) as pool:
            for idx, name, problem, data, blocks, cov in pool.imap(compare_one, jobs):
                coverage.update(cov)
                songs_reaching.update(cov.keys())
                if problem is None:
                    if args.verbose:
                        print("ok    %4d %s (%d bytes, %d blocks)" % (idx, name, len(data), blocks))
                    continue
                failures += 1
                print("DIFF  %4d %s (%d bytes, --blocks %d)" % (idx, name, len(data), blocks))
                print(problem)
                if len(data) <= 64:
                    print("  song: " + data.hex(" "))
                if args.save:
                    os.makedirs(args.save, exist_ok=True)
                    path = os.path.join(args.save, "song%05d.kvt" % idx)
                    with open(path, "wb") as f:
                        f.write(data)
                    print("  saved as %s" % path)
    if args.coverage:
        for key in sorted(coverage):
            print("  %-32s %10d times in %4d songs" % (key, coverage[key], songs_reaching[key]))
    print("%d songs compared, %d differ" % (len(songs), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
