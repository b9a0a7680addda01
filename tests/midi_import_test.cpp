// kvt import: where the notes of a MIDI file land on the song's ticks, the
// voices kept, the sounds chosen, and the line said of a file it refuses.
// Each import is assembled and played by the engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "midi_fixture.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace kvt::midi {
namespace {

bool says(const ImportResult& r, const std::string& words) {
    std::string all = r.error;
    for (const std::string& line : r.remarks) {
        all += "\n" + line;
    }
    return all.find(words) != std::string::npos;
}

TEST(MidiImport, NotesLandOnTheirTicksAtEveryTempo) {
    // 480 ticks a quarter: 24 song ticks a quarter at the song's tpq. The
    // tempo halves after two quarters; a quarter then still is 24 ticks.
    Track t;
    t.events.push_back(tempo_event(0, 500'000));
    t.events.push_back(tempo_event(960, 1'000'000));
    add_note(t, 0, 480, 60);
    add_note(t, 480, 240, 64);
    add_note(t, 720, 240, 67);
    add_note(t, 1440, 480, 72);
    const PlayedSong s = import_played(midi_bytes({t}));
    EXPECT_EQ(spans(s), (std::vector<Span>{{0, 24, 60}, {24, 36, 64}, {36, 48, 67}, {72, 96, 72}}));
    ASSERT_EQ(s.tempos.size(), 2u);
    EXPECT_EQ(s.tempos[0].tick, 0u);
    EXPECT_EQ(s.tempos[0].tempo, 16 * 120);
    EXPECT_EQ(s.tempos[1].tick, 48u);
    EXPECT_EQ(s.tempos[1].tempo, 16 * 60);
}

TEST(MidiImport, EachStartIsRoundedFromItsOwnTimeNeverFromTheNote) {
    // Triplet eighths (8 song ticks apart) on a grid of sixteenths (6):
    // rounding each note from the one before would lose 2 ticks a note.
    Track t;
    for (int i = 0; i < 30; ++i) {
        add_note(t, uint64_t{160} * static_cast<uint64_t>(i), 160, 60 + i % 2);
    }
    const PlayedSong s = import_played(midi_bytes({t}), 4);
    ASSERT_EQ(s.notes.size(), 30u);
    for (size_t i = 0; i < s.notes.size(); ++i) {
        const uint64_t exact = 8 * i;
        EXPECT_EQ(s.notes[i].start, (exact + 3) / 6 * 6) << "note " << i;
    }
}

TEST(MidiImport, TheGridSetsTheRounding) {
    // A note 275 ticks into the file (13.75 song ticks) to 305 (15.25).
    struct Case {
        int grid;
        uint64_t start;
        uint64_t end;
    };
    for (const Case c : {Case{1, 24, 48}, Case{4, 12, 18}, Case{12, 14, 16}, Case{24, 14, 15}}) {
        Track t;
        add_note(t, 275, 30, 60);
        add_note(t, 960, 480, 62);
        const PlayedSong s = import_played(midi_bytes({t}), c.grid);
        ASSERT_EQ(s.notes.size(), 2u) << "grid " << c.grid;
        EXPECT_EQ(s.notes[0].start, c.start) << "grid " << c.grid;
        EXPECT_EQ(s.notes[0].end, c.end) << "grid " << c.grid;
    }
}

TEST(MidiImport, LongNotesAndNotesOverATempoChangeSoundWhole) {
    // 5 whole notes (480 song ticks, longer than one event) and a note over
    // a tempo change play as one note each.
    Track t;
    add_note(t, 0, 9600, 60);
    t.events.push_back(tempo_event(9600 + 240, 400'000));
    add_note(t, 9600, 480, 62);
    const PlayedSong s = import_played(midi_bytes({t}));
    EXPECT_EQ(spans(s), (std::vector<Span>{{0, 480, 60}, {480, 504, 62}}));
    ASSERT_EQ(s.tempos.size(), 2u);
    EXPECT_EQ(s.tempos[1].tick, 492u);
    EXPECT_EQ(s.tempos[1].tempo, 16 * 150);
}

TEST(MidiImport, AChordIsSplitOverTheVoicesAndWhatIsLeftIsDropped) {
    // Eight notes at once, twice: six voices, the lowest as the bass and the
    // highest five.
    Track t;
    const int chord[] = {48, 52, 55, 60, 64, 67, 72, 76};
    for (const int key : chord) {
        add_note(t, 0, 480, key);
        add_note(t, 480, 480, key + 2);
    }
    ImportResult r;
    const PlayedSong s = import_played(midi_bytes({t}), 12, &r);
    std::vector<Span> want;
    for (const int i : {0, 3, 4, 5, 6, 7}) {
        want.emplace_back(0, 24, chord[i]);
        want.emplace_back(24, 48, chord[i] + 2);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(spans(s), want);
    EXPECT_TRUE(says(r, "kept 6 voices, 12 of 16 notes")) << r.remarks[0];
    EXPECT_TRUE(says(r, "4 of chords wider than their voices"));
    EXPECT_TRUE(says(r, "most dropped at 0:00.0 (4)"));
}

TEST(MidiImport, TheDrumsPlayTheDrumSoundsOnLinesOfOneHitAtATime) {
    // Kick and closed hi-hat at once (the kick on the first line), a
    // hi-hat, a snare, a low tom and a key with no sound (the triangle).
    Track t;
    add_note(t, 0, 10, 36, 100, 9);
    add_note(t, 0, 10, 42, 100, 9);
    add_note(t, 240, 10, 42, 100, 9);
    add_note(t, 480, 10, 38, 100, 9);
    add_note(t, 720, 10, 45, 100, 9);
    add_note(t, 960, 10, 81, 100, 9);
    ImportResult r;
    const PlayedSong s = import_played(midi_bytes({t}), 12, &r);
    using Hit = std::tuple<int, uint64_t, int, int>; // channel, start, instrument, note
    std::vector<Hit> hits;
    for (const PlayedNote& n : s.notes) {
        hits.emplace_back(n.channel, n.start, n.instrument, n.note);
    }
    std::sort(hits.begin(), hits.end());
    // The tom plays at its key an octave up.
    EXPECT_EQ(hits,
              (std::vector<Hit>{
                  {0, 0, 6, 60}, {0, 12, 8, 60}, {0, 24, 7, 60}, {0, 36, 13, 57}, {1, 0, 8, 60}}));
    EXPECT_TRUE(says(r, "dropped 1 notes: 1 drum hits")) << r.remarks[1];
}

TEST(MidiImport, DrumHitsBeyondTheVoicesAreDropped) {
    // Seven sounds at once on the beat: six voices of them.
    Track t;
    for (const int key : {36, 38, 42, 46, 39, 56, 45}) {
        add_note(t, 0, 10, key, 100, 9);
        add_note(t, 480, 10, key, 100, 9);
    }
    ImportResult r;
    const PlayedSong s = import_played(midi_bytes({t}), 12, &r);
    EXPECT_EQ(s.notes.size(), 12u);
    EXPECT_TRUE(says(r, "dropped 2 notes: 2 drum hits")) << r.remarks[1];
}

TEST(MidiImport, ThousandsOfHitsAtOneTimeCostNoMoreThanTheirNumber) {
    // 400 tracks of every drum key at once: 51200 hits, of which the six
    // voices take one each; the others are dropped as they come.
    std::vector<Track> tracks(400);
    for (Track& t : tracks) {
        for (int key = 0; key < 128; ++key) {
            add_note(t, 0, 10, key, 100, 9);
        }
    }
    ImportResult r;
    const PlayedSong s = import_played(midi_bytes(tracks), 12, &r);
    EXPECT_EQ(s.notes.size(), 6u);
    EXPECT_TRUE(says(r, "kept 6 voices, 6 of 51200 notes")) << r.remarks[0];
}

TEST(MidiImport, AFileTooLongForASongIsCutAtTheLastBarThatFits) {
    // Six voices of sixteenths that never repeat a bar, their keys and
    // velocities drawn at random: over 100 KiB of song, of which the
    // channels' starts must lie in the first 64 KiB.
    Track t;
    uint32_t draw = 1;
    for (int voice = 0; voice < 6; ++voice) {
        for (uint64_t i = 0; i < 9000; ++i) {
            draw = draw * 1103515245u + 12345u;
            const int key = 40 + voice * 8 + static_cast<int>((draw >> 16) % 12);
            add_note(t, 120 * i, 120, key, (draw >> 28) % 2 == 0 ? 127 : 64, voice);
        }
    }
    ImportResult r;
    const PlayedSong s = import_played(midi_bytes({t}), 12, &r);
    ASSERT_FALSE(r.remarks.empty());
    EXPECT_NE(r.remarks.back().find("cut after bar "), std::string::npos) << r.remarks.back();
    EXPECT_GT(s.notes.size(), 20000u);
    EXPECT_LT(s.notes.size(), 54000u);
    // The bar after the last: the song is cut at a bar line.
    EXPECT_EQ(s.notes.back().end % 96, 0u);
}

TEST(MidiImport, VoicesAreTheDrumsBassMelodyThenTheBusiest) {
    // Seven parts on seven channels: drums, a bass line, a high melody of
    // few notes and four others of 8 to 5 notes; the one of 5 is dropped.
    Track t;
    for (int i = 0; i < 8; ++i) {
        add_note(t, uint64_t{240} * static_cast<uint64_t>(i), 240, 36, 100, 9);
        add_note(t, uint64_t{240} * static_cast<uint64_t>(i), 240, 40, 100, 1);
    }
    for (int i = 0; i < 4; ++i) {
        add_note(t, uint64_t{480} * static_cast<uint64_t>(i), 480, 84, 100, 2);
    }
    for (int part = 0; part < 4; ++part) {
        for (int i = 0; i < 8 - part; ++i) {
            add_note(t, uint64_t{240} * static_cast<uint64_t>(i), 240, 60 + part, 100, 3 + part);
        }
    }
    ImportResult r;
    const PlayedSong s = import_played(midi_bytes({t}), 12, &r);
    std::vector<int> channels_of_note(128, 0);
    for (const PlayedNote& n : s.notes) {
        channels_of_note[static_cast<size_t>(n.note)] += is_drum(n) ? 0 : 1;
    }
    EXPECT_EQ(channels_of_note[84], 4); // the melody
    EXPECT_EQ(channels_of_note[40], 8); // the bass
    EXPECT_EQ(channels_of_note[60], 8); // the busiest three
    EXPECT_EQ(channels_of_note[61], 7);
    EXPECT_EQ(channels_of_note[62], 6);
    EXPECT_EQ(channels_of_note[63], 0); // left out
    EXPECT_TRUE(says(r, "5 in parts no voice took"));
    const size_t melody = r.source.find("channel melody ; track 1, MIDI channel 3");
    EXPECT_NE(melody, std::string::npos) << r.source;
    EXPECT_NE(r.source.find("channel drums ; the percussion channel of track 1"),
              std::string::npos);
}

TEST(MidiImport, VelocityAndControllersGiveVolumeAndExpression) {
    Track t;
    t.events.push_back(message(0, 0xB0, 7, 127));
    add_note(t, 0, 240, 60, 127);
    add_note(t, 240, 240, 60, 64);
    t.events.push_back(message(480, 0xB0, 11, 64));
    add_note(t, 480, 240, 60, 127);
    t.events.push_back(message(720, 0xB0, 7, 64));
    add_note(t, 720, 240, 60, 127);
    const PlayedSong s = import_played(midi_bytes({t}));
    ASSERT_EQ(s.notes.size(), 4u);
    // Velocity 64 and controller 11 at 64 are 12 dB down, 32 steps.
    const int volumes[] = {110, 110, 110, 110 - 32};
    const int expressions[] = {127, 127 - 32, 127 - 32, 127 - 32};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s.notes[i].volume, volumes[i]) << "note " << i;
        EXPECT_EQ(s.notes[i].expression, expressions[i]) << "note " << i;
    }
}

TEST(MidiImport, ProgramsAndDrumKeysComeBackAsTheInstrumentsExportedAsThem) {
    for (int instrument = 0; instrument < 17; ++instrument) {
        Track t;
        const int key = general_midi_drum_key(instrument, 57);
        if (key >= 0) {
            add_note(t, 0, 240, key, 100, 9);
        } else {
            t.events.push_back(message(0, 0xC0, general_midi_program(instrument)));
            add_note(t, 0, 240, 57);
        }
        const PlayedSong s = import_played(midi_bytes({t}));
        ASSERT_EQ(s.notes.size(), 1u);
        EXPECT_EQ(s.notes[0].instrument, instrument == 12 ? 11 : instrument)
            << "instrument " << instrument;
    }
}

TEST(MidiImport, NotesOutOfTheRangeOfNotesMoveByOctaves) {
    Track t;
    add_note(t, 0, 240, 120);
    add_note(t, 240, 240, 3);
    ImportResult r;
    const PlayedSong s = import_played(midi_bytes({t}), 12, &r);
    EXPECT_EQ(spans(s), (std::vector<Span>{{0, 12, 96}, {12, 24, 15}}));
    EXPECT_NE(r.source.find("2 notes moved by octaves"), std::string::npos);
}

TEST(MidiImport, APitchBendBackToItsNoteIsASlideIntoIt) {
    // A note bent a semitone down at its start and back over 6 song ticks
    // slides up into its pitch; one bent up while it sounds plays unbent.
    Track t;
    t.events.push_back(message(0, 0xE0, 0, 0x20)); // 4096: a semitone down
    add_note(t, 0, 480, 62);
    t.events.push_back(message(60, 0xE0, 0, 0x30));  // halfway back
    t.events.push_back(message(120, 0xE0, 0, 0x40)); // the centre
    add_note(t, 480, 480, 64);
    t.events.push_back(message(600, 0xE0, 0, 0x50));
    ImportResult r;
    const PlayedSong played = import_played(midi_bytes({t}), 12, &r);
    EXPECT_EQ(spans(played), (std::vector<Span>{{0, 24, 62}, {24, 48, 64}}));
    EXPECT_TRUE(says(r, "1 notes slide in from a pitch bend")) << r.remarks[1];
    EXPECT_TRUE(says(r, "1 notes played without the pitch bend that moved within them"));
    // The engine starts the first note a semitone down and reaches its
    // pitch after 6 ticks, give or take one; the second does not slide.
    const std::vector<uint8_t> image = song_of(r.source);
    Engine e{};
    song_start(e, SongImage{image.data(), image.size()});
    std::vector<int32_t> offset_by_tick;
    while (offset_by_tick.size() < 30) {
        const bool tick = static_cast<int16_t>(e.tempo_accumulator - e.tempo) < 0;
        sequencer_tick(e);
        if (tick) {
            offset_by_tick.push_back(e.channels[0].porta_offset);
        }
    }
    EXPECT_EQ(offset_by_tick[0], -(1 << 18));
    EXPECT_LT(offset_by_tick[4], 0);
    EXPECT_EQ(offset_by_tick[7], 0);
    EXPECT_EQ(offset_by_tick[25], 0);
    EXPECT_NE(r.source.find("porta_off"), std::string::npos);
}

TEST(MidiImport, BarsThatComeBackArePlayedFromOneSection) {
    Track t;
    for (int bar = 0; bar < 8; ++bar) {
        const uint64_t at = uint64_t{1920} * static_cast<uint64_t>(bar);
        const int top = bar == 4 ? 72 : 67; // bar 5 differs
        add_note(t, at, 480, 60);
        add_note(t, at + 480, 480, 64);
        add_note(t, at + 960, 960, top);
    }
    ImportResult r;
    const PlayedSong s = import_played(midi_bytes({t}), 12, &r);
    EXPECT_EQ(s.notes.size(), 24u);
    EXPECT_NE(r.source.find("repeat melody_bar2 3 ; bars 2-4"), std::string::npos) << r.source;
    EXPECT_NE(r.source.find("repeat melody_bar2 3 ; bars 6-8"), std::string::npos);
    EXPECT_NE(r.source.find("\nmelody_bar2:\n"), std::string::npos);
}

struct Refusal {
    const char* name;
    std::vector<uint8_t> midi;
    int grid;
    const char* error;
};

std::vector<uint8_t> only(std::vector<Event> events) {
    Track t;
    t.events = std::move(events);
    return midi_bytes({t});
}

class MidiImportRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(MidiImportRefuses, WithOneLine) {
    ImportOptions options;
    options.grid = GetParam().grid;
    const ImportResult r = import_midi(GetParam().midi, options);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.source.empty());
    EXPECT_NE(r.error.find(GetParam().error), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(
    Files, MidiImportRefuses,
    ::testing::Values(
        Refusal{"not_midi", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, 12, "not a MIDI file"},
        Refusal{"tempo_0", only({tempo_event(0, 0), note_on(0, 60), note_off(10, 60)}), 12,
                "a tempo of 0 at tick 0"},
        Refusal{"tempo_of_two_bytes", only({Event{0, META, META_TEMPO, 0, {1, 2}}, note_on(0, 60)}),
                12, "a tempo event of 2 bytes"},
        Refusal{"only_meta_events",
                only({tempo_event(0, 500'000), Event{0, META, META_TRACK_NAME, 0, {'x'}},
                      message(0, 0xC0, 5)}),
                12, "has no notes"},
        Refusal{"drums_with_no_sound", only({note_on(0, 81, 100, 9), note_off(5, 81, 9)}), 12,
                "no notes that the instruments can play"},
        Refusal{"notes_past_two_hours",
                only({tempo_event(0, 0xFFFFFF), note_on(0, 60), note_off(uint64_t{480} * 500, 60)}),
                12, "more than two hours"},
        Refusal{"grid_of_5", only({note_on(0, 60), note_off(10, 60)}), 5, "a grid of 5"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace kvt::midi
