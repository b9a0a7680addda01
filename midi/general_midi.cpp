// General MIDI and the built-in instruments, both ways: a program by its
// family onto the instrument closest in colour, a key of the percussion
// channel onto a drum sound, and back.
#include "midi/general_midi.h"

#include <cstdlib>

namespace kvt::midi {

namespace {

// Built-in instruments (kvt info's names).
constexpr int SQUARE = 0;
constexpr int SAW = 1;
constexpr int TRIANGLE = 2;
constexpr int SAMPLED_SQUARE = 3;
constexpr int SAMPLED_SAW = 4;
constexpr int SAMPLED_TRIANGLE = 5;
constexpr int KICK = 6;
constexpr int SNARE = 7;
constexpr int CLOSED_HIHAT = 8;
constexpr int OPEN_HIHAT = 9;
constexpr int CLAP = 10;
constexpr int PIANO = 11;
constexpr int TOM = 13;
constexpr int BASS_PLUCK = 14;
constexpr int PLUCKED_STRING = 15;
constexpr int COWBELL = 16;

// By program / 8: pianos, chromatic percussion, organs, guitars, basses,
// strings, ensembles, brass, reeds, pipes, synth leads, synth pads, synth
// effects, ethnic, percussive, sound effects.
constexpr int family_instrument[16] = {
    PIANO,
    SAMPLED_TRIANGLE,
    SAMPLED_SQUARE,
    PLUCKED_STRING,
    BASS_PLUCK,
    SAW,
    SAMPLED_SAW,
    SAW,
    SQUARE,
    TRIANGLE,
    SQUARE,
    TRIANGLE,
    SAMPLED_SAW,
    PLUCKED_STRING,
    TOM,
    SQUARE,
};

// The program each instrument is exported as; importing it gives the
// instrument back (piano 12 plays what 11 does and comes back as 11).
constexpr int instrument_program[17] = {
    80,              // square: square lead
    81,              // saw: sawtooth lead
    73,              // triangle: flute
    16,              // sampled square: drawbar organ
    48,              // sampled saw: string ensemble
    11,              // sampled triangle: vibraphone
    0,   0, 0, 0, 0, // the drums play on the percussion channel
    0,               // piano: acoustic grand
    0,               // piano
    117,             // tom: melodic tom
    33,              // bass pluck: finger bass
    25,              // plucked string: steel guitar
    113,             // cowbell: agogo
};

struct DrumKey {
    int key;
    int instrument;
};

// The keys of the percussion channel that have a sound here; the others are
// dropped. Cymbals take the open hi-hat, rides and shakers the closed one,
// congas, bongos and timbales the tom, woodblocks and claves the cowbell.
constexpr DrumKey drum_keys[] = {
    {35, KICK},         {36, KICK},         {37, CLAP},         {38, SNARE},
    {39, CLAP},         {40, SNARE},        {41, TOM},          {42, CLOSED_HIHAT},
    {43, TOM},          {44, CLOSED_HIHAT}, {45, TOM},          {46, OPEN_HIHAT},
    {47, TOM},          {48, TOM},          {49, OPEN_HIHAT},   {50, TOM},
    {51, CLOSED_HIHAT}, {52, OPEN_HIHAT},   {53, CLOSED_HIHAT}, {54, CLOSED_HIHAT},
    {55, OPEN_HIHAT},   {56, COWBELL},      {57, OPEN_HIHAT},   {59, CLOSED_HIHAT},
    {60, TOM},          {61, TOM},          {62, TOM},          {63, TOM},
    {64, TOM},          {65, TOM},          {66, TOM},          {69, CLOSED_HIHAT},
    {70, CLOSED_HIHAT}, {75, COWBELL},      {76, COWBELL},      {77, COWBELL},
};

// Which of two hits at one time the drum voice keeps: the lower rank.
constexpr int drum_rank(int instrument) {
    switch (instrument) {
    case KICK:
        return 0;
    case SNARE:
        return 1;
    case CLAP:
        return 2;
    case TOM:
        return 3;
    case OPEN_HIHAT:
        return 4;
    case COWBELL:
        return 5;
    default:
        return 6;
    }
}

// A controller's or a velocity's loudness, 40 log10(value / 127) dB, in the
// engine's level steps of 1/16 of a doubling (0.376 dB).
constexpr int16_t loudness[128] = {
    -255, -224, -192, -173, -160, -149, -141, -134, -128, -122, -117, -113, -109, -105, -102, -99,
    -96,  -93,  -90,  -88,  -85,  -83,  -81,  -79,  -77,  -75,  -73,  -71,  -70,  -68,  -67,  -65,
    -64,  -62,  -61,  -60,  -58,  -57,  -56,  -55,  -53,  -52,  -51,  -50,  -49,  -48,  -47,  -46,
    -45,  -44,  -43,  -42,  -41,  -40,  -39,  -39,  -38,  -37,  -36,  -35,  -35,  -34,  -33,  -32,
    -32,  -31,  -30,  -30,  -29,  -28,  -28,  -27,  -26,  -26,  -25,  -24,  -24,  -23,  -23,  -22,
    -21,  -21,  -20,  -20,  -19,  -19,  -18,  -17,  -17,  -16,  -16,  -15,  -15,  -14,  -14,  -13,
    -13,  -12,  -12,  -11,  -11,  -11,  -10,  -10,  -9,   -9,   -8,   -8,   -7,   -7,   -7,   -6,
    -6,   -5,   -5,   -5,   -4,   -4,   -3,   -3,   -3,   -2,   -2,   -1,   -1,   -1,   0,    0,
};

} // namespace

int loudness_steps(int value) {
    return loudness[value & 0x7F];
}

int controller_value(int steps) {
    int best = 127;
    for (int v = 127; v >= 0; --v) {
        if (std::abs(loudness[v] - steps) < std::abs(loudness[best] - steps)) {
            best = v;
        }
    }
    return best;
}

int instrument_for_program(int program) {
    if (program == 81 || program == 87) { // sawtooth and bass-and-lead leads
        return SAW;
    }
    if (program == 113) {
        return COWBELL;
    }
    return family_instrument[(program & 0x7F) / 8];
}

DrumSound drum_sound(int key) {
    for (const DrumKey& d : drum_keys) {
        if (d.key == key) {
            // Toms and the pitched hand drums sound at their key an octave
            // up, the others at c4.
            const int note = d.instrument == TOM ? key + 12 : 60;
            return DrumSound{d.instrument, note, drum_rank(d.instrument)};
        }
    }
    return DrumSound{};
}

bool is_drum_sound(int instrument) {
    return (instrument >= KICK && instrument <= CLAP) || instrument == TOM || instrument == COWBELL;
}

int general_midi_program(int instrument) {
    return instrument_program[instrument];
}

int general_midi_drum_key(int instrument, int note) {
    switch (instrument) {
    case KICK:
        return 36;
    case SNARE:
        return 38;
    case CLOSED_HIHAT:
        return 42;
    case OPEN_HIHAT:
        return 46;
    case CLAP:
        return 39;
    case COWBELL:
        return 56;
    case TOM:
        // A tom sounds an octave above its key; a pitch of no tom's key is
        // the low tom.
        return drum_sound(note - 12).instrument == TOM ? note - 12 : 45;
    default:
        return -1;
    }
}

} // namespace kvt::midi
