// The steps of the import: the MIDI file's notes on the song's tick grid
// (import_timeline.cpp), the voices chosen from them (import_voices.cpp) and
// the song source written from those (import_source.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "midi/midi.h"

namespace kvt::midi {

inline constexpr int VOICES = 6;
// The longest note or rest of one event, in ticks.
inline constexpr uint64_t LONGEST_EVENT = 382;
// A file whose music lasts longer is refused.
inline constexpr uint64_t LONGEST_MICROSECONDS = 2ull * 3600 * 1'000'000;

struct Note {
    uint64_t start = 0;  // the song's ticks, on the grid
    uint64_t end = 0;    // after start
    uint64_t micros = 0; // the MIDI file's time of the start, for the remarks
    int key = 60;        // the note played (a drum sound's own note)
    int velocity = 100;
    int instrument = 0;
    int volume = 100;     // controller 7
    int expression = 127; // controller 11
    int rank = 0;         // drums: which of two hits at one time is kept
    // A pitch bend into the note: it starts `slide` semitones off its pitch
    // and reaches it after slide_ticks. bent: a bend that moved within the
    // note otherwise, which it plays without.
    int slide = 0;
    uint64_t slide_ticks = 0;
    bool bent = false;
};

// The notes of one MIDI channel of one track.
struct Part {
    int track = 0;   // from 1
    int channel = 0; // from 1
    std::string name;
    bool drums = false;
    int program = -1;        // the first note's
    std::vector<Note> notes; // by start
    uint64_t bends = 0;      // pitch bend messages off the centre
};

struct SongTempo {
    uint64_t tick = 0; // on the grid
    int operand = 120; // the tempo command's
};

struct Timeline {
    int ticks_per_quarter = 24; // the song's
    int grid_ticks = 2;
    std::vector<SongTempo> tempos; // the first at tick 0
    std::vector<uint64_t> bars;    // the ticks bars start at, from 0
    std::vector<Part> parts;
    std::string meter = "4/4"; // the first time signature
    uint64_t octave_moves = 0; // notes moved by octaves into the engine's range
    uint64_t end = 0;          // the last note's end
};

bool make_timeline(const MidiFile& file, int grid, Timeline& timeline, std::string& error);

// A voice: one line of notes that never overlap, from one part (or the
// drums of all parts).
struct Voice {
    std::string label;  // the channel's name in the source
    std::string origin; // where in the MIDI file it comes from
    std::vector<Note> notes;
    bool drums = false;
};

struct Choice {
    std::vector<Voice> voices;
    uint64_t notes = 0; // in the file
    uint64_t kept = 0;
    uint64_t dropped_parts = 0;  // in parts no voice took
    uint64_t dropped_chords = 0; // beyond the voices a chord was given
    uint64_t dropped_drums = 0;  // drum hits at the time of a kept one, or with no sound
    uint64_t shortened = 0;
    uint64_t slides = 0;              // kept notes that slide in from a pitch bend
    uint64_t bent = 0;                // kept notes played without the bend that moved within them
    std::vector<uint64_t> dropped_at; // the MIDI file's microseconds of each dropped note
};

Choice choose_voices(Timeline& timeline);

std::string write_source(const Timeline& timeline, const Choice& choice,
                         const std::vector<std::string>& header);

} // namespace kvt::midi
