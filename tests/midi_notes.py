#!/usr/bin/python3
"""MIDI files as a real MIDI reader (Debian's python3-mido) sees them, for
the tests of kvt import and kvt export.

  midi_notes.py describe FILE.mid
      prints the tracks (name, notes, channels) and the tempo changes as JSON
  midi_notes.py kept ORIGINAL.mid PLAYED.mid
      every note of PLAYED (kvt export of the imported song) must have a
      note of ORIGINAL on the same key (the same drum channel, for drums)
      that starts within one of PLAYED's ticks of it in time; prints how
      many notes were kept and the largest distance, exits 1 when a note
      has none
  midi_notes.py same A.mid B.mid
      the two files play the same notes (start tick, key, channel kind):
      exits 1 with the first difference when not
"""
import json
import sys

import mido


def notes(path):
    """(start seconds, start tick, key, drums, track) of each note, and the
    file's ticks a quarter."""
    f = mido.MidiFile(path)
    tempo_map = []  # (tick, microseconds a quarter)
    for track in f.tracks:
        tick = 0
        for m in track:
            tick += m.time
            if m.type == "set_tempo":
                tempo_map.append((tick, m.tempo))
    tempo_map.sort()
    if not tempo_map or tempo_map[0][0] != 0:
        tempo_map.insert(0, (0, 500000))

    def seconds(tick):
        s, at, q = 0.0, 0, 500000
        for t, tempo in tempo_map:
            if t > tick:
                break
            s += (t - at) * q / f.ticks_per_beat / 1e6
            at, q = t, tempo
        return s + (tick - at) * q / f.ticks_per_beat / 1e6

    out = []
    for number, track in enumerate(f.tracks):
        tick = 0
        for m in track:
            tick += m.time
            if m.type == "note_on" and m.velocity > 0:
                out.append((seconds(tick), tick, m.note, m.channel == 9, number))
    return out, f, tempo_map, seconds


def describe(path):
    found, f, tempo_map, _ = notes(path)
    tracks = []
    for number, track in enumerate(f.tracks):
        channels = sorted({m.channel for m in track if m.type in ("note_on", "program_change")})
        tracks.append({
            "name": track.name,
            "notes": sum(1 for n in found if n[4] == number),
            "channels": channels,
            "programs": sorted({m.program for m in track if m.type == "program_change"}),
        })
    print(json.dumps({"ticks_per_quarter": f.ticks_per_beat, "tracks": tracks,
                      "tempos": [[t, round(6e7 / q, 2)] for t, q in tempo_map]}))
    return 0


def kept(original, played):
    want, _, _, _ = notes(original)
    got, f, tempo_map, _ = notes(played)
    worst = 0.0
    for start, tick, key, drums, _ in got:
        q = [tempo for t, tempo in tempo_map if t <= tick][-1]
        tick_seconds = q / f.ticks_per_beat / 1e6
        near = [abs(start - s) for s, _, k, d, _ in want if d == drums and (drums or k == key)]
        distance = min(near) / tick_seconds if near else float("inf")
        if distance > 1.0:
            print(f"a note on key {key} at {start:.3f} s has no note of {original} "
                  f"within a tick ({distance:.2f} ticks away)")
            return 1
        worst = max(worst, distance)
    print(f"kept {len(got)} of {len(want)} notes, each within {worst:.2f} ticks of its place")
    return 0


def same(a, b):
    first = sorted((tick, key, drums) for _, tick, key, drums, _ in notes(a)[0])
    second = sorted((tick, key, drums) for _, tick, key, drums, _ in notes(b)[0])
    if first != second:
        diff = next((x, y) for x, y in zip(first + [None], second + [None]) if x != y)
        print(f"{len(first)} and {len(second)} notes; first difference: {diff}")
        return 1
    print(f"the same {len(first)} notes")
    return 0


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    sys.exit({"describe": describe, "kept": kept, "same": same}[command](*args))
