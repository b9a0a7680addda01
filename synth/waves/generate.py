#!/usr/bin/env python3
"""Generates the one-shot recordings of instruments 6 to 16.

Every sound is computed from scratch here: oscillators, filters and a
fixed-seed xorshift noise source, so each run writes the same bytes.
Output: synth/waves/NN-name.raw, signed 8-bit mono, 16000 samples per
second, no trailing guard sample (the build appends that).

Pitched sounds have their fundamental at 261.6256 Hz (note 60) when
played at 16000 Hz, because the player transposes every one-shot sample
from that root. Drums are tuned to sound natural at note 60.

Run from the repository root:  python3 synth/waves/generate.py
"""

import math
import os

RATE = 16000
ROOT_HZ = 440.0 * 2.0 ** ((60 - 69) / 12.0)  # 261.6256 Hz, note 60
NYQUIST_LIMIT = 7600.0  # keep additive partials below this
PEAK = 120  # target peak of every sound, out of 127


class Noise:
    """xorshift32 with a fixed seed: white noise in [-1, 1)."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return x / 2147483648.0 - 1.0

    def block(self, n):
        return [self.next() for _ in range(n)]


class Biquad:
    """Second-order filter section (the usual audio-cookbook designs)."""

    def __init__(self, kind, freq, q):
        w = 2.0 * math.pi * freq / RATE
        cw, sw = math.cos(w), math.sin(w)
        alpha = sw / (2.0 * q)
        if kind == "lowpass":
            b = [(1 - cw) / 2, 1 - cw, (1 - cw) / 2]
        elif kind == "highpass":
            b = [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2]
        elif kind == "bandpass":  # 0 dB peak gain
            b = [alpha, 0.0, -alpha]
        else:
            raise ValueError(kind)
        a0 = 1 + alpha
        self.b = [v / a0 for v in b]
        self.a1 = -2 * cw / a0
        self.a2 = (1 - alpha) / a0

    def run(self, xs):
        b0, b1, b2 = self.b
        a1, a2 = self.a1, self.a2
        x1 = x2 = y1 = y2 = 0.0
        out = []
        for x in xs:
            y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
            x2, x1 = x1, x
            y2, y1 = y1, y
            out.append(y)
        return out


def filt(kind, freq, q, xs):
    return Biquad(kind, freq, q).run(xs)


def mix(*signals):
    """Sum of (gain, signal) pairs, all of the same length."""
    n = len(signals[0][1])
    return [sum(g * s[i] for g, s in signals) for i in range(n)]


def times(n):
    return [i / RATE for i in range(n)]


def exp_env(n, tau, delay=0.0):
    """exp(-(t - delay) / tau) from `delay` on, 0 before it."""
    return [math.exp(-(t - delay) / tau) if t >= delay else 0.0 for t in times(n)]


def apply(xs, env):
    return [x * e for x, e in zip(xs, env)]


def sweep_sine(n, f_start, f_end, tau):
    """Sine whose frequency glides exponentially from f_start to f_end."""
    phase = 0.0
    out = []
    for t in times(n):
        out.append(math.sin(phase))
        f = f_end + (f_start - f_end) * math.exp(-t / tau)
        phase += 2.0 * math.pi * f / RATE
    return out


def square(n, freq, limit=NYQUIST_LIMIT):
    """Band-limited square wave (odd harmonics below `limit`)."""
    out = [0.0] * n
    k = 1
    while k * freq < limit:
        w = 2.0 * math.pi * k * freq / RATE
        g = 1.0 / k
        for i in range(n):
            out[i] += g * math.sin(w * i)
        k += 2
    return out


def harmonic_tone(n, partials):
    """Sum of decaying sines: partials = [(freq, amp, tau, attack)]."""
    out = [0.0] * n
    for freq, amp, tau, attack in partials:
        if freq >= NYQUIST_LIMIT:
            continue
        w = 2.0 * math.pi * freq / RATE
        for i in range(n):
            t = i / RATE
            a = amp * math.exp(-t / tau)
            if t < attack:
                a *= 0.5 - 0.5 * math.cos(math.pi * t / attack)
            out[i] += a * math.sin(w * i)
    return out


def fade_out(xs, length):
    """Raised-cosine fade over the last `length` samples, ending at 0."""
    n = len(xs)
    out = list(xs)
    for j in range(length):
        i = n - length + j
        out[i] *= 0.5 + 0.5 * math.cos(math.pi * (j + 1) / length)
    return out


def fade_in(xs, length):
    out = list(xs)
    for i in range(min(length, len(xs))):
        out[i] *= 0.5 - 0.5 * math.cos(math.pi * i / length)
    return out


def remove_dc(xs):
    return filt("highpass", 25.0, 0.707, xs)


# --- The ten sounds -------------------------------------------------------


def kick(n):
    # Sine body gliding from 170 Hz down to 48 Hz, a soft saturation for
    # punch, and a short filtered click on the beat.
    body = sweep_sine(n, 170.0, 48.0, 0.028)
    env = [0.35 * math.exp(-t / 0.018) + 0.65 * math.exp(-t / 0.07) for t in times(n)]
    body = [math.tanh(1.8 * b * e) / math.tanh(1.8) for b, e in zip(body, env)]
    click = filt("lowpass", 3500.0, 0.7, Noise(0x6B1C4D01).block(n))
    click = apply(click, exp_env(n, 0.0015))
    return fade_out(mix((1.0, body), (0.5, click)), 400)


def snare(n):
    # Two drum-head modes with a slight pitch drop plus bright snare-wire
    # noise that rings longer than the head.
    head = mix(
        (0.7, sweep_sine(n, 205.0, 180.0, 0.02)),
        (0.35, sweep_sine(n, 345.0, 330.0, 0.02)),
    )
    head = apply(head, exp_env(n, 0.045))
    wires = Noise(0x5A4E3501).block(n)
    wires = filt("highpass", 1800.0, 0.7, wires)
    wires = filt("lowpass", 7000.0, 0.7, wires)
    wires = apply(wires, [0.6 * math.exp(-t / 0.03) + 0.4 * math.exp(-t / 0.11) for t in times(n)])
    return fade_out(mix((1.0, head), (0.9, wires)), 1200)


def metal(n, seed):
    # Six detuned square waves (a classic cymbal source) with some noise,
    # band-limited to the top of the spectrum.
    freqs = [205.3, 304.4, 369.6, 522.7, 540.0, 800.0]
    src = mix(*[(1.0, square(n, f)) for f in freqs])
    src = mix((0.15, src), (0.6, Noise(seed).block(n)))
    src = filt("highpass", 5200.0, 0.7, src)
    return filt("highpass", 4200.0, 0.9, src)


def closed_hat(n):
    env = [0.7 * math.exp(-t / 0.012) + 0.3 * math.exp(-t / 0.035) for t in times(n)]
    return fade_out(apply(metal(n, 0x48A70C01), env), 300)


def open_hat(n):
    env = [0.5 * math.exp(-t / 0.03) + 0.5 * math.exp(-t / 0.13) for t in times(n)]
    return fade_out(apply(metal(n, 0x09E4A701), env), 1600)


def clap(n):
    # Several hands a few milliseconds apart, then the room's short tail;
    # all of it band-passed noise.
    noise = Noise(0xC1A90001).block(n)
    noise = filt("bandpass", 1150.0, 1.6, noise)
    noise = filt("highpass", 500.0, 0.7, noise)
    env = [0.0] * n
    for start in (0.0, 0.009, 0.0175, 0.025):
        for i, e in enumerate(exp_env(n, 0.0035, start)):
            env[i] = max(env[i], e)
    for i, e in enumerate(exp_env(n, 0.02, 0.025)):
        env[i] = max(env[i], 0.75 * e)
    return fade_out(apply(noise, env), 250)


def piano(n):
    # Stiff-string partials (slightly stretched), a hammer spectrum with a
    # dip near the 8th harmonic, faster decay for higher partials, a
    # two-stage decay and three slightly detuned strings per note that beat
    # against each other. A short felt thump marks the hammer strike.
    stiffness = 0.00035
    stretch0 = math.sqrt(1.0 + stiffness)
    partials = []
    k = 1
    while True:
        f = ROOT_HZ * k * math.sqrt(1.0 + stiffness * k * k) / stretch0
        if f >= NYQUIST_LIMIT:
            break
        amp = abs(math.sin(math.pi * k / 8.3)) / (k ** 1.15)
        if k == 1:
            amp *= 0.9
        tau_fast = 0.18 / (1.0 + 0.25 * (k - 1))
        tau_slow = 1.1 / (1.0 + 0.12 * (k - 1))
        for cents, weight in ((-0.9, 0.34), (0.0, 0.33), (1.1, 0.33)):
            fs = f * 2.0 ** (cents / 1200.0)
            partials.append((fs, amp * weight * 0.55, tau_fast, 0.0012))
            partials.append((fs, amp * weight * 0.45, tau_slow, 0.0012))
        k += 1
    tone = harmonic_tone(n, partials)
    thump = filt("lowpass", 900.0, 0.8, Noise(0x91A40001).block(n))
    thump = apply(thump, exp_env(n, 0.004))
    return fade_out(remove_dc(mix((1.0, tone), (0.25, thump))), 2200)


def tom(n):
    # Membrane with a downward glide (about 165 to 118 Hz), a weaker
    # second mode and a little stick noise.
    head = mix(
        (1.0, sweep_sine(n, 165.0, 118.0, 0.06)),
        (0.25, sweep_sine(n, 265.0, 195.0, 0.05)),
    )
    env = [0.25 * math.exp(-t / 0.02) + 0.75 * math.exp(-t / 0.075) for t in times(n)]
    head = [math.tanh(1.4 * h * e) / math.tanh(1.4) for h, e in zip(head, env)]
    stick = filt("bandpass", 2500.0, 0.8, Noise(0x70AA0001).block(n))
    stick = apply(stick, exp_env(n, 0.003))
    return fade_out(mix((1.0, head), (0.35, stick)), 500)


def bass_pluck(n):
    # Sawtooth spectrum through a resonant low-pass whose cutoff falls from
    # bright to dark within the first tenth of a second.
    partials = []
    k = 1
    while k * ROOT_HZ < NYQUIST_LIMIT:
        f = k * ROOT_HZ
        amp = 1.0 / k
        partials.append((f, amp, k))
        k += 1
    out = [0.0] * n
    for f, amp, k in partials:
        w = 2.0 * math.pi * f / RATE
        for i in range(n):
            t = i / RATE
            cutoff = ROOT_HZ * (1.6 + 9.0 * math.exp(-t / 0.035))
            r = f / cutoff
            # two-pole response with a mild resonance bump near the cutoff
            gain = 1.0 / math.sqrt((1.0 - r * r) ** 2 + (r / 1.6) ** 2)
            out[i] += amp * gain * math.sin(w * i)
    env = [math.exp(-t / 0.16) for t in times(n)]
    out = apply(out, env)
    return fade_out(fade_in(out, 16), 700)


def plucked_string(n):
    # Plucked near one end: rich harmonics that die away fast, leaving the
    # lower ones ringing, like a nylon string or a harp.
    pluck_at = 0.13
    partials = []
    k = 1
    while k * ROOT_HZ < NYQUIST_LIMIT:
        amp = abs(math.sin(math.pi * k * pluck_at)) / (k ** 1.4)
        tau = 0.24 / (1.0 + 0.05 * k * k)
        partials.append((k * ROOT_HZ * (1.0 + 0.00008 * k * k), amp, tau, 0.0008))
        k += 1
    tone = harmonic_tone(n, partials)
    return fade_out(tone, 1200)


def cowbell(n):
    # Two band-limited squares a fifth apart (2nd and 3rd harmonic of C4,
    # so the whole sound repeats at the root), band-passed into the
    # metallic register, with a sharp strike and a short ring.
    src = mix((1.0, square(n, 2.0 * ROOT_HZ)), (0.8, square(n, 3.0 * ROOT_HZ)))
    src = filt("bandpass", 2600.0, 1.3, src)
    src = mix((1.0, src), (0.5, filt("bandpass", 800.0, 2.0, src)))
    env = [0.45 * math.exp(-t / 0.008) + 0.55 * math.exp(-t / 0.06) for t in times(n)]
    return fade_out(apply(src, env), 500)


SOUNDS = [
    ("06-kick", 2641, kick),
    ("07-snare", 5823, snare),
    ("08-closed-hihat", 2254, closed_hat),
    ("09-open-hihat", 5665, open_hat),
    ("10-clap", 1427, clap),
    ("11-piano", 9795, piano),
    ("13-tom", 2360, tom),
    ("14-bass-pluck", 3116, bass_pluck),
    ("15-plucked-string", 4524, plucked_string),
    ("16-cowbell", 2153, cowbell),
]


def to_bytes(xs):
    """Scales to PEAK and rounds to signed 8-bit (two's complement)."""
    peak = max(abs(x) for x in xs)
    scale = PEAK / peak if peak > 0 else 0.0
    out = bytearray()
    for x in xs:
        v = int(math.floor(x * scale + 0.5))
        v = max(-127, min(127, v))
        out.append(v & 0xFF)
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, length, make in SOUNDS:
        data = to_bytes(make(length))
        assert len(data) == length, name
        with open(os.path.join(here, name + ".raw"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
