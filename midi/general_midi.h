// General MIDI's programs and percussion keys and the built-in instruments.
#pragma once

#include "midi/midi.h"

namespace kvt::midi {

// The built-in instrument that plays a General MIDI program (0 to 127).
int instrument_for_program(int program);

struct DrumSound {
    int instrument = -1; // -1: a key with no sound here
    int note = 60;       // the note it plays
    int rank = 99;       // of two hits at one time the lower rank is kept
};

DrumSound drum_sound(int key);

// The loudness of a controller value or a velocity (0 to 127) in the
// engine's level steps (0.376 dB, 0 for 127 and below 0 for less), and the
// value nearest a loudness.
int loudness_steps(int value);
int controller_value(int steps);

// kick, snare, hi-hats, clap, tom, cowbell.
bool is_drum_sound(int instrument);

} // namespace kvt::midi
