// Small MIDI files and songs for the import and export tests: a file made
// of a few events a track, a song assembled from source, and the notes the
// engine plays of it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "midi/midi.h"
#include "songtools/songtools.h"

namespace kvt::midi {

inline Event note_on(uint64_t tick, int key, int velocity = 100, int channel = 0) {
    return Event{tick,
                 static_cast<uint8_t>(0x90 | channel),
                 static_cast<uint8_t>(key),
                 static_cast<uint8_t>(velocity),
                 {}};
}

inline Event note_off(uint64_t tick, int key, int channel = 0) {
    return Event{tick, static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 0, {}};
}

inline Event message(uint64_t tick, int status, int a, int b = 0) {
    return Event{
        tick, static_cast<uint8_t>(status), static_cast<uint8_t>(a), static_cast<uint8_t>(b), {}};
}

inline Event tempo_event(uint64_t tick, uint32_t micros_a_quarter) {
    return Event{tick,
                 META,
                 META_TEMPO,
                 0,
                 {static_cast<uint8_t>(micros_a_quarter >> 16),
                  static_cast<uint8_t>(micros_a_quarter >> 8),
                  static_cast<uint8_t>(micros_a_quarter)}};
}

// A note from `start` for `length` ticks.
inline void add_note(Track& t, uint64_t start, uint64_t length, int key, int velocity = 100,
                     int channel = 0) {
    t.events.push_back(note_on(start, key, velocity, channel));
    t.events.push_back(note_off(start + length, key, channel));
}

// The file of the tracks, each track's events put in time order.
inline std::vector<uint8_t> midi_bytes(std::vector<Track> tracks, int ticks_per_quarter = 480) {
    MidiFile f;
    f.ticks_per_quarter = ticks_per_quarter;
    for (Track& t : tracks) {
        std::stable_sort(t.events.begin(), t.events.end(),
                         [](const Event& a, const Event& b) { return a.tick < b.tick; });
    }
    f.tracks = std::move(tracks);
    return write_midi(f);
}

// The song image (file and zero byte) of a source that must assemble
// without a word.
inline std::vector<uint8_t> song_of(const std::string& source) {
    const songtools::AssembleResult r = songtools::assemble_song(source);
    EXPECT_TRUE(r.ok && r.diagnostics.empty())
        << (r.diagnostics.empty() ? std::string("no song")
                                  : songtools::format_diagnostic("source", r.diagnostics[0]))
        << "\n"
        << source;
    std::vector<uint8_t> image = r.song;
    image.push_back(0);
    return image;
}

// The import of a MIDI file, played: what the engine does with its source.
inline PlayedSong import_played(const std::vector<uint8_t>& midi, int grid = 12,
                                ImportResult* kept = nullptr) {
    ImportOptions options;
    options.grid = grid;
    const ImportResult r = import_midi(midi, options);
    EXPECT_TRUE(r.ok) << r.error;
    if (kept != nullptr) {
        *kept = r;
    }
    return r.ok ? play_song_notes(song_of(r.source), ExportOptions{}) : PlayedSong{};
}

// A note of a drum sound, which the import lets last to the next hit.
inline bool is_drum(const PlayedNote& n) {
    return general_midi_drum_key(n.instrument, n.note) >= 0;
}

// (start, end, note) of each note, in time order.
using Span = std::tuple<uint64_t, uint64_t, int>;
inline std::vector<Span> spans(const PlayedSong& s, bool with_ends = true) {
    std::vector<Span> out;
    for (const PlayedNote& n : s.notes) {
        out.emplace_back(n.start, with_ends ? n.end : 0, n.note);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace kvt::midi
