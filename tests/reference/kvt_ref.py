#!/usr/bin/env python3
"""Independent model of the KVT song engine and synthesizer.

Renders a song image to the exact stream of 128-sample signed 16-bit blocks
that the player hands over (the four silent lead-in blocks and the end of the
song included). Written from the format and engine description alone, with
no code shared with the C++ engine, so that the two can be compared sample
for sample.

Python integers are unbounded, so every C-style wrap is spelled out:
s8/s16/s32 and u16/u32 below reduce a value to its stored width. Right shifts
of negative values floor in Python, which is the arithmetic shift the engine
uses. All divisions here have non-negative operands, so // is truncation.

Usage:
    kvt_ref.py render SONG -o OUT.raw [--blocks N] [--event-limit E]
                                                     raw little-endian int16
    kvt_ref.py selftest                              check the worked numbers
"""

import os
import struct
import sys

# ---------------------------------------------------------------- widths


def s8(v):
    v &= 0xFF
    return v - 0x100 if v & 0x80 else v


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def s32(v):
    v &= 0xFFFFFFFF
    return v - 0x100000000 if v & 0x80000000 else v


def u16(v):
    return v & 0xFFFF


def u32(v):
    return v & 0xFFFFFFFF


# ---------------------------------------------------------------- coverage
# compare.py switches this on to show which behaviours its songs reach.

COVERAGE = None


def cov(key):
    if COVERAGE is not None:
        COVERAGE[key] += 1


# ---------------------------------------------------------------- log scale

MANTISSA = (32768, 34716, 36781, 38968, 41285, 43740, 46341, 49097, 52016, 55109, 58386, 61858)
MANTISSA_DELTA = (1948, 2064, 2187, 2317, 2455, 2601, 2756, 2919, 3093, 3277, 3472, 3678)


def octave_shift(i):
    return min(16, max(0, 20 - i // 12))


def _log_to_linear_raw(value):
    i = value >> 8
    f = value & 255
    k = i % 12
    m = MANTISSA[k] + ((f * MANTISSA_DELTA[k]) >> 8)
    return m >> octave_shift(i)


LOG_TABLE = [_log_to_linear_raw(v) for v in range(65536)]


def log_to_linear(value):
    # Outside 0..65535: below is 0, above is the largest magnitude.
    if value < 0:
        cov("log_to_linear below 0")
        return 0
    if value > 65535:
        cov("log_to_linear above 65535")
        return 65521
    return LOG_TABLE[value]


def vibrato_rate(rate):
    lin = log_to_linear(rate * 192 + 24576)
    return s16((lin * 16000) // 44100)


def envelope_rate(rate):
    lin = log_to_linear(rate * 192 + 12288)
    return s32((lin * 16000) // 44100)


# ---------------------------------------------------------------- instruments

PITCH_BIAS = 20284
RATE_PITCH = 42903
GENERATED = 0x80
LOOPED = 0x10

# The one-shot recordings; KVT_WAVES_DIR points elsewhere when the model runs
# outside the source tree.
WAVES_DIR = os.environ.get("KVT_WAVES_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "synth", "waves")
ONESHOT_FILES = {
    6: "06-", 7: "07-", 8: "08-", 9: "09-", 10: "10-", 11: "11-", 12: "11-",
    13: "13-", 14: "14-", 15: "15-", 16: "16-",
}
ONESHOT_LENGTHS = {
    6: 2641, 7: 5823, 8: 2254, 9: 5665, 10: 1427, 11: 9795, 12: 9795,
    13: 2360, 14: 3116, 15: 4524, 16: 2153,
}


class Instrument:
    __slots__ = ("flags", "wave_type", "root_pitch", "data", "sample_end")

    def __init__(self, flags, wave_type, root_pitch, data, sample_end):
        self.flags = flags
        self.wave_type = wave_type
        self.root_pitch = root_pitch
        self.data = data  # list of signed sample values, guard 0 appended
        self.sample_end = sample_end


def _load_oneshot(prefix, length):
    names = [n for n in os.listdir(WAVES_DIR) if n.startswith(prefix) and n.endswith(".raw")]
    if len(names) != 1:
        raise RuntimeError("expected one wave file %s*.raw in %s" % (prefix, WAVES_DIR))
    with open(os.path.join(WAVES_DIR, names[0]), "rb") as f:
        raw = f.read()
    if len(raw) != length:
        raise RuntimeError("%s has %d samples, expected %d" % (names[0], len(raw), length))
    return [s8(b) for b in raw] + [0]


def build_instruments():
    table = [
        Instrument(GENERATED, 0, 36759, None, 65536),
        Instrument(GENERATED, 1, 36759, None, 65536),
        Instrument(GENERATED, 2, 36759, None, 65536),
    ]
    square = [0] + [127] * 16 + [0] + [-127] * 16
    saw = [0, 31, 47, 63, 79, 95, 111, 127, -127, -111, -95, -79, -63, -47, -31, 0]
    tri = [0, -31, -63, -95, -127, -95, -63, -31, 0, 31, 63, 95, 127, 95, 63, 31]
    table.append(Instrument(LOOPED, 0, 27274, square + [0], 34 * 16384))
    table.append(Instrument(LOOPED, 0, 30615, saw + [0], 16 * 16384))
    table.append(Instrument(LOOPED, 0, 30615, tri + [0], 16 * 16384))
    shared = {}
    for idx in range(6, 17):
        prefix = ONESHOT_FILES[idx]
        if prefix not in shared:
            shared[prefix] = _load_oneshot(prefix, ONESHOT_LENGTHS[idx])
        data = shared[prefix]
        table.append(Instrument(0, 0, 24672, data, (len(data) - 1) * 16384))
    return table


INSTRUMENTS = None


def instruments():
    global INSTRUMENTS
    if INSTRUMENTS is None:
        INSTRUMENTS = build_instruments()
    return INSTRUMENTS


# ---------------------------------------------------------------- oscillators
# Each adds 128 contributions into acc (unbounded ints); the caller wraps the
# block to 16 bits once at the end, which equals wrapping after every add.


def render_square(ch, acc, amp):
    h = amp >> 1
    ph = ch.phase
    st = ch.phase_step
    for j in range(128):
        acc[j] += h if (ph + j * st) & 0x8000 else -h
    ch.phase = u32(ph + 128 * st)


def render_saw(ch, acc, amp):
    ph = ch.phase
    st = ch.phase_step
    for j in range(128):
        p = (((ph + j * st) & 0xFFFF) ^ 0x8000) - 0x8000
        acc[j] += (amp * p) >> 16
    ch.phase = u32(ph + 128 * st)


def render_triangle(ch, acc, amp):
    h = amp >> 1
    h14 = h << 14
    ph = ch.phase
    st = ch.phase_step
    for j in range(128):
        p = (((ph + j * st) & 0xFFFF) ^ 0x8000) - 0x8000
        acc[j] += ((abs(p) * h) - h14) >> 14
    ch.phase = u32(ph + 128 * st)


def render_looped_sample(ch, acc, amp):
    ph = ch.phase
    st = ch.phase_step
    end = ch.sample_end
    loop = ch.loop_length
    d = ch.sample_data
    for j in range(128):
        i = ph >> 14
        s0 = d[i]
        v = s0 + (((d[i + 1] - s0) * (ph & 0x3FFF)) >> 14)
        new = u32(ph + st)
        if new >= end:
            new = u32(new - loop)
        acc[j] += (v * amp) >> 8
        ph = new
    ch.phase = ph


def render_oneshot_sample(ch, acc, amp):
    ph = ch.phase
    st = ch.phase_step
    end = ch.sample_end
    d = ch.sample_data
    for j in range(128):
        i = ph >> 14
        s0 = d[i]
        v = s0 + (((d[i + 1] - s0) * (ph & 0x3FFF)) >> 14)
        new = u32(ph + st)
        if new >= end:
            cov("one-shot end")
            ch.phase_step = 0
            ch.phase = ph
            return
        acc[j] += (v * amp) >> 8
        ph = new
    ch.phase = ph


# ---------------------------------------------------------------- envelope
# env_floor, release_rate and attack_start_level are all 0.

ENV_FLOOR = 0
RELEASE_RATE = 0
ATTACK_START_LEVEL = 0


def env_attack(ch):
    ch.env_level = s32(ch.env_level + ch.env_attack_rate)
    if ch.env_level > 0:
        ch.env_level = 0
        ch.envelope_fn = env_decay


def env_decay(ch):
    ch.env_level = s32(ch.env_level - ch.env_decay_rate)
    if ch.env_level < ch.env_sustain_level:
        ch.envelope_fn = env_fade


def env_fade(ch):
    ch.env_level = s32(ch.env_level - ch.env_fade_rate)
    if ch.env_level < ENV_FLOOR:
        cov("envelope stops voice")
        ch.env_level = ENV_FLOOR
        ch.phase_step = 0


def env_release(ch):
    ch.env_level = s32(ch.env_level - RELEASE_RATE)
    if ch.env_level < ENV_FLOOR:
        cov("envelope stops voice")
        ch.env_level = ENV_FLOOR
        ch.phase_step = 0


# ---------------------------------------------------------------- vibrato


def lfo_delay(ch):
    ch.lfo_depth = s16(ch.lfo_depth + ch.lfo_delay_rate)
    if ch.lfo_depth > 16383:
        ch.lfo_depth = 0
        ch.lfo_phase = 0
        ch.lfo_fn = lfo_fade_in


def lfo_fade_in(ch):
    ch.lfo_depth = s16(ch.lfo_depth + ch.lfo_fade_rate)
    if ch.lfo_depth >= ch.lfo_max_depth:
        ch.lfo_depth = ch.lfo_max_depth
        ch.lfo_fn = lfo_run
    lfo_run(ch)


def lfo_run(ch):
    ch.lfo_phase = s16(ch.lfo_phase + ch.lfo_rate)
    t = 16384 - abs(ch.lfo_phase)
    ch.vibrato_offset = s32(t * ch.lfo_depth) >> 3


# ---------------------------------------------------------------- per-call routines


def tick_nothing(ch):
    pass


def porta_rise(ch):
    ch.porta_offset = s32(ch.porta_offset + ch.porta_speed)
    if ch.porta_offset >= 0:
        ch.porta_offset = 0
        ch.play_flags &= ~2


def porta_fall(ch):
    ch.porta_offset = s32(ch.porta_offset - ch.porta_speed)
    if ch.porta_offset <= 0:
        ch.porta_offset = 0
        ch.play_flags &= ~2


# ---------------------------------------------------------------- channel record


class Channel:
    __slots__ = (
        "sample_data", "phase", "phase_step", "sample_end", "loop_length", "pitch_base",
        "pitch", "porta_offset", "vibrato_offset", "env_level", "env_attack_rate",
        "env_decay_rate", "env_sustain_level", "env_fade_rate", "volume_level",
        "expression_level", "lfo_phase", "lfo_rate", "lfo_delay_rate", "lfo_fade_rate",
        "lfo_depth", "lfo_max_depth", "voice_slot", "render_fn", "envelope_fn", "lfo_fn",
        "read_ptr", "porta_speed", "tick_counter", "note_length", "gate_ticks", "gate_ratio",
        "channel_index", "state", "stack_depth", "mode_flags", "play_flags", "transpose",
        "detune", "porta_interval", "last_note", "tick_fn", "loop_stack",
    )

    def __init__(self):
        for name in self.__slots__:
            setattr(self, name, 0)
        self.sample_data = None
        self.render_fn = None
        self.envelope_fn = None
        self.lfo_fn = None
        self.tick_fn = None
        self.loop_stack = [0] * 24


def select_instrument(ch, index):
    cov("instrument %d" % min(index, 17))
    if index > 16:
        return
    d = instruments()[index]
    ch.sample_end = d.sample_end
    ch.sample_data = d.data
    ch.pitch_base = RATE_PITCH + PITCH_BIAS - d.root_pitch
    ch.loop_length = d.sample_end  # loop_start is 0 everywhere
    ch.env_attack_rate = 0
    ch.phase_step = 0
    if d.flags & GENERATED:
        ch.render_fn = (render_square, render_saw, render_triangle)[d.wave_type]
    elif d.flags & LOOPED:
        ch.render_fn = render_looped_sample
    else:
        ch.render_fn = render_oneshot_sample


def set_volume(ch, v):
    ch.volume_level = 192 * v + 33792
    ch.expression_level = 0


def set_expression(ch, x):
    ch.expression_level = 192 * (x - 127)


def change_expression(ch, y):
    ch.expression_level = s32(ch.expression_level + 192 * y)


def set_envelope(ch, attack, decay, sustain, fade):
    ch.env_sustain_level = 192 * (min(sustain, 127) - 127)
    ch.env_attack_rate = envelope_rate(attack)
    ch.env_decay_rate = envelope_rate(decay)
    ch.env_fade_rate = envelope_rate(fade)


def set_vibrato(ch, depth, rate, delay, fade):
    ch.lfo_max_depth = s16(96 * depth)
    ch.lfo_rate = vibrato_rate(rate)
    ch.lfo_delay_rate = vibrato_rate(delay)
    ch.lfo_fade_rate = vibrato_rate(fade)


def voice_trigger(ch, pitch_value):
    ch.pitch = s32(pitch_value + ch.pitch_base)
    ch.phase = 0
    ch.phase_step = 1
    ch.porta_offset = 0
    ch.vibrato_offset = 0
    ch.env_level = ATTACK_START_LEVEL if ch.env_attack_rate != 0 else 0
    ch.lfo_depth = 0
    ch.envelope_fn = env_attack
    ch.lfo_fn = lfo_delay


def voice_retune(ch, pitch_value):
    ch.pitch = s32(pitch_value + ch.pitch_base)


def voice_release(ch):
    ch.envelope_fn = env_release


# ---------------------------------------------------------------- engine

TICK_RELOAD = 13781
# Events (event bytes; operands not counted) one channel may read in one tick
# before it is ended; the engine chose 4096.
EVENT_LIMIT = 4096


class Engine:
    def __init__(self, file_bytes):
        self.image = bytes(file_bytes) + b"\x00"
        self.channels = [Channel() for _ in range(6)]
        self.voice_table = [None] * 6
        self.tempo = 0
        self.tempo_accumulator = 0
        self.active_sum = 0
        self.phrase_table = 0
        self.calls = 0

    # bytes at or beyond the end of the image read as 0
    def rd(self, pos):
        img = self.image
        return img[pos] if 0 <= pos < len(img) else 0

    def rd16(self, pos):
        return self.rd(pos) | (self.rd(pos + 1) << 8)

    def next_byte(self, ch):
        b = self.rd(ch.read_ptr)
        ch.read_ptr += 1
        return b

    def next_word(self, ch):
        w = self.rd16(ch.read_ptr)
        ch.read_ptr += 2
        return w

    # -------------------------------------------------------- song start

    def song_start(self):
        self.tempo = 1920
        self.tempo_accumulator = 0
        self.active_sum = 1
        h = 1 if self.rd(0) == 0 else 0
        count = self.rd(h)
        n = min(count, 6)
        for i in range(n):
            ch = self.channels[i]
            ch.state = 1
            ch.tick_counter = 1
            ch.read_ptr = self.rd16(h + 1 + 2 * i)
            ch.gate_ratio = 41
            ch.note_length = 1
            ch.channel_index = i
            ch.stack_depth = 0
            ch.transpose = 0
            ch.mode_flags = 0
            ch.play_flags = 0
            ch.tick_fn = tick_nothing
            self.voice_table[i] = ch
            ch.voice_slot = i
            select_instrument(ch, 0)
            set_volume(ch, 127 - 16 * i)
            set_vibrato(ch, 0, 0, 0, 0)
            ch.detune = 0
        for i in range(n, 6):
            self.voice_table[i] = None
            self.channels[i].state = 0
        self.phrase_table = self.rd16(h + 1 + 2 * count)

    # -------------------------------------------------------- loop stack

    @staticmethod
    def end_channel(ch):
        ch.state = 0
        ch.tick_counter = 1

    def push(self, ch, count, first, second):
        """Push an entry; second None keeps the stored word. False when full."""
        d = ch.stack_depth
        if d >= 24:
            cov("push on full stack")
            self.end_channel(ch)
            return False
        ch.loop_stack[d] = u16(count)
        ch.loop_stack[d + 1] = u16(first)
        if second is not None:
            ch.loop_stack[d + 2] = u16(second)
        ch.stack_depth = d + 3
        return True

    # -------------------------------------------------------- notes

    def note_on(self, ch, note):
        pitch_value = s32((note + ch.transpose) * 256 + ch.detune)
        ch.tick_counter = ch.note_length
        if (ch.play_flags & 8) and ch.state == 2:
            cov("note: retune")
            voice_retune(ch, pitch_value)
        else:
            cov("note: trigger")
            voice_trigger(ch, pitch_value)
            ch.state = 2
        if (ch.play_flags & 8) and not (ch.play_flags & 4):
            ch.play_flags &= ~8
        if ch.play_flags & 1:
            v = ch.porta_interval if ch.porta_interval != 0 else ch.last_note - note
            ch.porta_offset = s32(v * 262144)
            ch.tick_fn = porta_rise if v < 0 else porta_fall
            ch.play_flags |= 2
        ch.last_note = s8(note)
        if ch.mode_flags & 2:
            ch.gate_ticks = 0
        else:
            h = s32(ch.gate_ratio * ch.note_length) >> 12
            if h <= 0:
                ch.gate_ticks = 1
            elif h < ch.note_length:
                ch.gate_ticks = h
            else:
                ch.gate_ticks = u16(ch.note_length - 1)

    # -------------------------------------------------------- commands

    def cmd(self, ch, b):
        cov("command %02X" % b)
        c = b - 0xE0
        if c == 0x00:  # rest
            if ch.state == 2:
                voice_release(ch)
                ch.state = 1
            ch.tick_counter = ch.note_length
        elif c == 0x01:  # gate
            x = self.next_byte(ch)
            ch.gate_ratio = u16((100 - x) * 41)
        elif c == 0x02:  # jump
            ch.read_ptr = self.next_word(ch)
        elif c == 0x03:  # repeat call
            off = self.next_word(ch)
            n = self.next_byte(ch)
            if self.push(ch, n, ch.read_ptr, off):
                ch.read_ptr = off
        elif c == 0x04:  # inline loop
            n = self.next_byte(ch)
            self.push(ch, n, ch.read_ptr, None)
        elif c == 0x05:  # loop end
            d = ch.stack_depth
            if not d:
                cov("loop end on empty stack")
            if d:
                st = ch.loop_stack
                st[d - 3] = u16(st[d - 3] - 1)
                if st[d - 3] == 0:
                    ch.stack_depth = d - 3
                else:
                    st[d - 1] = u16(ch.read_ptr)
                    ch.read_ptr = st[d - 2]
        elif c == 0x06:  # transpose
            ch.transpose = s8(self.next_byte(ch))
        elif c == 0x07:  # tempo
            self.tempo = 16 * self.next_byte(ch)
        elif c == 0x08:  # instrument
            select_instrument(ch, self.next_byte(ch))
        elif c == 0x09:  # volume
            set_volume(ch, self.next_byte(ch))
        elif c == 0x0A:  # envelope
            a = self.next_byte(ch)
            d_ = self.next_byte(ch)
            s = self.next_byte(ch)
            f = self.next_byte(ch)
            set_envelope(ch, a, d_, s, f)
        elif c == 0x0B:  # detune
            ch.detune = s8(self.next_byte(ch))
        elif c == 0x0C:  # note
            x = self.next_byte(ch)
            self.note_on(ch, x if x <= 127 else x - 116)
        elif c == 0x0D:  # portamento
            i = s8(self.next_byte(ch))
            s = self.next_byte(ch)
            ch.porta_interval = i
            lin = log_to_linear(192 * s + 15360)
            ch.porta_speed = s32((lin * 1024 * self.tempo) // TICK_RELOAD)
        elif c == 0x0E:  # portamento on
            ch.play_flags |= 1
        elif c == 0x0F:  # portamento off
            ch.porta_offset = 0
            ch.play_flags &= ~3
        elif c == 0x10:  # mode
            ch.mode_flags = self.next_byte(ch)
        elif c == 0x11:  # vibrato
            dp = self.next_byte(ch)
            r = self.next_byte(ch)
            dl = self.next_byte(ch)
            f = self.next_byte(ch)
            set_vibrato(ch, dp, r, dl, f)
        elif c == 0x12:  # skip 1
            ch.read_ptr += 1
        elif c in (0x13, 0x14, 0x15):  # skip 2
            ch.read_ptr += 2
        elif c == 0x16:  # loop break
            d = ch.stack_depth
            if not d:
                cov("loop break on empty stack")
            if d and ch.loop_stack[d - 3] == 1:
                cov("loop break taken")
                ch.stack_depth = d - 3
                ch.read_ptr = ch.loop_stack[d - 1]
        elif c == 0x18:  # hold on
            ch.play_flags |= 0x0C
        elif c == 0x19:  # hold off
            ch.play_flags &= ~4
        elif c == 0x1A:  # expression
            set_expression(ch, self.next_byte(ch))
        elif c == 0x1B:  # expression add
            change_expression(ch, s8(self.next_byte(ch)))
        # 0x17 and 0x1C..0x1F do nothing

    # -------------------------------------------------------- sequencer

    def read_events(self, ch):
        events = 0
        while True:
            if events == EVENT_LIMIT:
                cov("event limit")
                self.end_channel(ch)
                return
            events += 1
            b = self.rd(ch.read_ptr)
            ch.read_ptr += 1
            if b >= 0xE0:
                self.cmd(ch, b)
                if ch.tick_counter != 0:
                    return
            elif b >= 0x80:
                if ch.mode_flags & 1:
                    cov("phrase call")
                    off = self.rd16(self.phrase_table + 2 * (b - 0x80))
                    if not self.push(ch, 1, ch.read_ptr, off):
                        return
                    ch.read_ptr = off
                else:
                    self.note_on(ch, b - 116)
                    if ch.tick_counter != 0:
                        return
            elif b == 0x7F:
                x = self.next_byte(ch)
                cov("extended length")
                ch.note_length = 256 + x if x <= 126 else x
            elif b != 0:
                ch.note_length = b
            elif ch.stack_depth == 0:
                cov("end of channel")
                self.end_channel(ch)
                return
            else:
                d = ch.stack_depth
                st = ch.loop_stack
                st[d - 3] = u16(st[d - 3] - 1)
                if st[d - 3] == 0:
                    ch.stack_depth = d - 3
                    ch.read_ptr = st[d - 2]
                else:
                    ch.read_ptr = st[d - 1]

    def sequencer_tick(self):
        self.calls += 1
        for ch in self.channels:
            if ch.state != 0 and (ch.play_flags & 2):
                cov("per call " + ch.tick_fn.__name__)
                ch.tick_fn(ch)
        self.tempo_accumulator = s16(self.tempo_accumulator - self.tempo)
        if self.tempo_accumulator >= 0:
            return self.active_sum
        self.active_sum = 0
        self.tempo_accumulator = s16(self.tempo_accumulator + TICK_RELOAD)
        for ch in self.channels:
            self.active_sum = (self.active_sum + ch.state) & 0xFF
            if ch.state == 0:
                continue
            ch.tick_counter = u16(ch.tick_counter - 1)
            if ch.tick_counter != 0:
                if ch.tick_counter == ch.gate_ticks and ch.state == 2 and not (ch.play_flags & 4):
                    cov("gate release")
                    voice_release(ch)
                    ch.state = 1
                continue
            self.read_events(ch)
        return self.active_sum

    # -------------------------------------------------------- render

    def render_block(self):
        acc = [0] * 128
        for ch in self.voice_table:
            if ch is None or ch.phase_step == 0:
                continue
            if COVERAGE is not None:
                cov("render " + ch.render_fn.__name__)
                cov("envelope " + ch.envelope_fn.__name__)
                cov("vibrato " + ch.lfo_fn.__name__)
            ch.lfo_fn(ch)
            ch.phase_step = log_to_linear(
                s32((ch.porta_offset >> 10) + (ch.vibrato_offset >> 14) + ch.pitch))
            ch.envelope_fn(ch)
            level = s32(ch.expression_level + ch.volume_level + ch.env_level)
            amp = log_to_linear(level) if level > 11 else 0
            ch.render_fn(ch, acc, amp)
        return [s16(v) for v in acc]

    def blocks(self, max_blocks=None):
        """Yield the blocks as handed over, until the song ends or max_blocks."""
        produced = 0

        def room():
            return max_blocks is None or produced < max_blocks

        self.song_start()
        if not room():
            return
        produced += 1
        yield [0] * 128
        first = True
        while True:
            for _ in range(3 if first else 1):
                if not room():
                    return
                produced += 1
                yield self.render_block()
            first = False
            if self.sequencer_tick() == 0:
                return


def set_event_limit(limit):
    global EVENT_LIMIT
    EVENT_LIMIT = limit


def render(file_bytes, max_blocks=None):
    return list(Engine(file_bytes).blocks(max_blocks))


def blocks_to_bytes(blocks):
    out = bytearray()
    for blk in blocks:
        out += struct.pack("<128h", *blk)
    return bytes(out)


# ---------------------------------------------------------------- self test


def selftest():
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s: got %r, want %r" % (what, got, want))

    for k in range(12):
        check("mantissa %d" % k, MANTISSA[k], round(32768 * 2 ** (k / 12)))
        check("delta %d" % k, MANTISSA_DELTA[k],
              round(32768 * 2 ** ((k + 1) / 12) - 32768 * 2 ** (k / 12)))
    for v, want in [(0, 0), (15359, 0), (15360, 1), (18432, 2), (30720, 32), (46080, 1024),
                    (51200, 3251), (58368, 16384), (61184, 30929), (61440, 32768),
                    (61568, 33742), (64256, 61858), (64511, 65521), (64512, 32768),
                    (65535, 41275), (-1, 0), (65536, 65521)]:
        check("log_to_linear(%d)" % v, log_to_linear(v), want)
    check("max log_to_linear", max(LOG_TABLE), 65521)
    for r, want in [(0, 2), (10, 4), (64, 46), (96, 185), (127, 711), (128, 743), (144, 1486),
                    (160, 2972), (200, 16813), (207, 22776), (208, 11888), (213, 14768)]:
        check("vibrato_rate(%d)" % r, vibrato_rate(r), want)
    check("max vibrato_rate 0..213", max(vibrato_rate(r) for r in range(214)), 22776)
    for r in range(42):
        check("envelope_rate(%d)" % r, envelope_rate(r), 0)
    for r, want in [(42, 1), (64, 2), (100, 13), (127, 44), (128, 46), (200, 1050), (255, 11387)]:
        check("envelope_rate(%d)" % r, envelope_rate(r), want)
    # delay lengths of the vibrato table
    for op, blocks_ in [(0, 8192), (64, 357), (96, 89), (128, 23), (144, 12), (160, 6)]:
        check("delay blocks %d" % op, 16383 // vibrato_rate(op) + 1, blocks_)

    # volumes
    for v, want in [(0, 64), (47, 490), (63, 980), (79, 1961), (95, 3923), (111, 7847),
                    (127, 15694), (159, 62777)]:
        check("amplitude volume %d" % v, log_to_linear(33792 + 192 * v), want)

    # oscillators
    def osc(fn, step, amp, instr=0, phase=0, n=1):
        ch = Channel()
        select_instrument(ch, instr)
        ch.phase = phase
        ch.phase_step = step
        out = []
        for _ in range(n):
            acc = [0] * 128
            fn(ch, acc, amp)
            out.extend(acc)
        return out, ch

    out, _ = osc(render_square, 8192, 1000)
    check("square", out[:16], [-500] * 4 + [500] * 4 + [-500] * 4 + [500] * 4)
    out, _ = osc(render_saw, 16384, 1000)
    check("saw", out[:8], [0, 250, -500, -250] * 2)
    out, _ = osc(render_triangle, 16384, 1000)
    check("triangle", out[:8], [-500, 0, 500, 0] * 2)
    out, _ = osc(render_triangle, 16384, 1001)
    check("triangle 1001", out[:8], [-500, 0, 500, 0] * 2)
    saw4 = instruments()[4].data[:16]
    out, ch = osc(render_looped_sample, 16384, 300, instr=4)
    check("looped saw", out[:32], [(v * 300) >> 8 for v in saw4] * 2)
    out, ch = osc(render_looped_sample, 16384, 256, instr=4, phase=15 * 16384)
    check("looped wrap", ch.phase, (15 + 128) % 16 * 16384)

    # one-shot end: four samples
    ch = Channel()
    ch.sample_data = [10, 20, 30, 40, 0]
    ch.sample_end = 4 * 16384
    ch.phase_step = 16384
    acc = [0] * 128
    render_oneshot_sample(ch, acc, 256)
    check("oneshot 4 samples", (acc[:5], ch.phase_step), ([10, 20, 30, 0, 0], 0))
    ch.phase = 0
    ch.phase_step = 32768
    acc = [0] * 128
    render_oneshot_sample(ch, acc, 256)
    check("oneshot step 32768", acc[:3], [10, 0, 0])
    # interpolation
    ch.sample_data = [0, 31, 127, -127, 0, -1, 0]
    ch.sample_end = 6 * 16384
    for ph, want in [(8192, 15), (2 * 16384 + 8192, 0), (4 * 16384 + 1, -1)]:
        ch.phase = ph
        ch.phase_step = 0
        acc = [0] * 128
        render_oneshot_sample(ch, acc, 256)
        check("interp at %d" % ph, acc[0], want)
    check("wrap mix", s16(32000 + 1000), -32536)

    # phase steps of notes
    for instr, note, want in [(0, 69, 654), (3, 69, 5560), (4, 69, 2616), (5, 69, 2616),
                              (6, 60, 5947), (6, 101, 63510), (6, 102, 33643)]:
        ch = Channel()
        select_instrument(ch, instr)
        check("phase_step instr %d note %d" % (instr, note),
              log_to_linear(256 * note + ch.pitch_base), want)
    for i, want in [(0, 26428), (3, 35913), (4, 32572), (6, 38515), (16, 38515)]:
        ch = Channel()
        select_instrument(ch, i)
        check("pitch_base %d" % i, ch.pitch_base, want)
    check("pitch 58368", 78 * 256 - 115 + 38515, 58368)

    # tick timing
    def tick_calls(song, ncalls):
        e = Engine(song)
        e.song_start()
        ticks = []
        for c in range(1, ncalls + 1):
            before = e.tempo_accumulator
            e.sequencer_tick()
            if e.tempo_accumulator > before or c == 1:
                ticks.append(c)
        return ticks

    # one channel resting forever in a loop: 01 03 00 ... stream E0 E2 ...
    rest_loop = bytes([0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0xE2, 0x08, 0x00])
    check("tempo 1920 ticks", [c for c in tick_calls(rest_loop, 65)],
          [1, 8, 15, 22, 29, 36, 44, 51, 58, 65])
    fast = bytes([0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                  0xE7, 0xFF, 0xE0, 0xE2, 0x0A, 0x00])
    check("tempo 4080 ticks", tick_calls(fast, 31), [1, 4, 8, 11, 15, 18, 21, 25, 28, 31])

    # 0x0C 0x9C 0x00
    song = bytes([0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x9C, 0x00])
    e = Engine(song)
    e.song_start()
    ch = e.channels[0]
    results = []
    states = []
    for _ in range(14):
        while True:
            before = e.tempo_accumulator
            r = e.sequencer_tick()
            if e.tempo_accumulator > before or e.calls == 1:
                break
        results.append(r)
        states.append(ch.state)
        if len(results) == 1:
            check("example tick1", (ch.last_note, ch.tick_counter, ch.gate_ticks), (40, 12, 1))
    check("example states", states, [2] * 11 + [1, 0, 0])
    check("example results", results[12:], [1, 0])

    # gate ratios
    def gate(ratio, length):
        e = Engine(b"")
        ch = e.channels[0]
        ch.gate_ratio = ratio
        ch.note_length = length
        e.note_on(ch, 60)
        return ch.gate_ticks
    check("gate 41/100", gate(41, 100), 1)
    check("gate 41/200", gate(41, 200), 2)
    check("gate 4100/24", gate(4100, 24), 23)
    check("gate 0/24", gate(0, 24), 1)

    # portamento
    def porta_speed(op, tempo=1920):
        e = Engine(bytes([0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xED, 0x00, op]))
        e.song_start()
        e.tempo = tempo
        ch = e.channels[0]
        ch.read_ptr = 8
        e.next_byte(ch)
        e.cmd(ch, 0xED)
        return ch.porta_speed
    check("porta speed 0", porta_speed(0), 142)
    check("porta speed 128", porta_speed(128), 36522)
    ch = Channel()
    ch.porta_offset = -4 * 262144
    ch.porta_speed = 36522
    ch.play_flags = 3
    steps = 0
    while ch.play_flags & 2:
        porta_rise(ch)
        steps += 1
    check("porta steps", steps, 29)
    e = Engine(b"")
    ch = e.channels[0]
    ch.play_flags = 1
    ch.last_note = 40
    ch.note_length = 4
    e.note_on(ch, 45)
    check("porta from last note", (ch.porta_offset, ch.tick_fn, ch.play_flags & 2),
          (-1310720, porta_rise, 2))
    ch.porta_interval = 3
    e.note_on(ch, 45)
    check("porta interval 3", (ch.porta_offset, ch.tick_fn), (786432, porta_fall))

    # header layouts
    e = Engine(bytes([0x00, 0x02, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00]))
    e.song_start()
    check("zero prefix", (e.channels[0].read_ptr, e.channels[1].read_ptr, e.phrase_table),
          (0x10, 0x20, 0x30))
    e = Engine(bytes([0x09]) + bytes(range(1, 13)) + bytes(6) + bytes([0x34, 0x12]))
    e.song_start()
    check("nine channels phrase table", e.phrase_table, 0x1234)
    check("empty file blocks", len(render(b"")), 4)
    check("end in first tick", len(render(bytes([0x01, 0x03, 0x00, 0x00]))), 11)

    # length events
    for x, want in [(0x05, 261), (0x7E, 382), (0x7F, 127), (0xFF, 255)]:
        e = Engine(bytes([0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F, x, 0xE0]))
        e.song_start()
        e.sequencer_tick()
        check("length 7F %02X" % x, e.channels[0].note_length, want)

    if failures:
        for f in failures:
            print("FAIL", f)
        return 1
    print("selftest: all worked numbers match")
    return 0


def main(argv):
    if len(argv) >= 1 and argv[0] == "selftest":
        return selftest()
    if len(argv) >= 1 and argv[0] == "render":
        import argparse
        ap = argparse.ArgumentParser(prog="kvt_ref.py render")
        ap.add_argument("song")
        ap.add_argument("-o", dest="out", required=True)
        ap.add_argument("--blocks", type=int, default=None)
        ap.add_argument("--event-limit", type=int, default=EVENT_LIMIT)
        a = ap.parse_args(argv[1:])
        set_event_limit(a.event_limit)
        with open(a.song, "rb") as f:
            data = f.read()
        raw = blocks_to_bytes(Engine(data).blocks(a.blocks))
        with open(a.out, "wb") as f:
            f.write(raw)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
