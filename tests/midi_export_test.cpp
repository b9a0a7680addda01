// kvt export: the notes a song plays, loops and calls played out, against
// what the engine's channels do tick by tick; the MIDI file made of them;
// and the demo songs through export and import and back.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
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

// Loops, a repeated section, a transposed note, a rest, and a channel of
// drums; notes sound to their end but for the last, which is released at its
// gate.
const char* const FLOW = R"(
tpq 24
channel a
    mode nogate
    instrument 0 envelope 255 50 120 0 volume 100
    c4:12 d4:6 r:6 loop 2 e4:3 endloop repeat sec 2 transpose 12 c4:12
    end
sec:
    f4:6 end
channel b
    mode nogate instrument 6 c4:24 instrument 7 c4 r:12
    mode normal gate 50 instrument 2 envelope 255 50 120 0 hold_on g3:12 a3 hold_off b3
    end
)";

TEST(MidiExport, NotesStartAndEndWhereTheSequencerPutsThem) {
    const PlayedSong s = play_song_notes(song_of(FLOW), ExportOptions{});
    std::vector<Span> want = {{0, 12, 60},  {12, 18, 62}, {24, 27, 64}, {27, 30, 64}, {30, 36, 65},
                              {36, 42, 65}, {42, 54, 72}, {0, 24, 60},  {24, 48, 60}};
    std::sort(want.begin(), want.end());
    std::vector<Span> got = spans(s);
    // The held notes of channel b: g3 and a3 bound, b3 released at its gate.
    ASSERT_EQ(got.size(), want.size() + 3);
    std::vector<Span> held;
    for (const PlayedNote& n : s.notes) {
        if (n.channel == 1 && n.start >= 60) {
            held.emplace_back(n.start, n.end, n.note);
        }
    }
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0], Span(60, 72, 55));
    EXPECT_EQ(held[1], Span(72, 84, 57));
    EXPECT_EQ(std::get<0>(held[2]), 84u);
    EXPECT_LT(std::get<1>(held[2]), 96u); // released at the gate, before its end
    std::erase_if(got, [&held](const Span& x) {
        return std::find(held.begin(), held.end(), x) != held.end();
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(s.notes[0].instrument, 0);
    EXPECT_EQ(s.notes[0].volume, 100);
    EXPECT_EQ(s.ticks, 96u);
}

// Runs the engine with its render passes, as a player does, and keeps what
// the channels show on each tick: which are sounding, on which note.
std::vector<std::vector<int>> sounding_by_tick(const std::vector<uint8_t>& image, uint64_t ticks) {
    Engine e{};
    song_start(e, SongImage{image.data(), image.size()});
    std::vector<std::vector<int>> out;
    while (out.size() < ticks) {
        const bool tick = static_cast<int16_t>(e.tempo_accumulator - e.tempo) < 0;
        sequencer_tick(e);
        if (tick) {
            std::vector<int> row;
            for (const ChannelState& c : e.channels) {
                row.push_back(c.state == STATE_SOUNDING ? (c.pitch - c.pitch_base + 128) >> 8 : -1);
            }
            out.push_back(row);
        }
    }
    return out;
}

TEST(MidiExport, EveryNoteIsWhatTheEngineSoundsOnItsTicks) {
    for (const char* source :
         {FLOW, "tpq 24\nchannel a\n gate 50 tempo 90 loop 3 c4:7 e4:5 g4:1/4 endloop\n "
                "tempo 200 c5:1/8 d5 end\nchannel b\n gate 80 r:5 a2:1/8. b2:1/16t end"}) {
        const std::vector<uint8_t> image = song_of(source);
        const PlayedSong s = play_song_notes(image, ExportOptions{});
        const auto engine = sounding_by_tick(image, s.ticks);
        for (uint64_t tick = 0; tick < s.ticks; ++tick) {
            for (int ch = 0; ch < 2; ++ch) {
                int note = -1;
                for (const PlayedNote& n : s.notes) {
                    if (n.channel == ch && n.start <= tick && tick < n.end) {
                        note = n.note;
                    }
                }
                EXPECT_EQ(note, engine[static_cast<size_t>(tick)][static_cast<size_t>(ch)])
                    << "tick " << tick << ", channel " << ch << "\n"
                    << source;
            }
        }
    }
}

TEST(MidiExport, ASongThatLoopsIsWrittenForItsIntroAndItsPasses) {
    const std::vector<uint8_t> image =
        song_of("tpq 24\nchannel a\n c4:1/4 top: d4:1/4 e4:1/8 jump top");
    for (const int loops : {1, 2, 3}) {
        const PlayedSong s = play_song_notes(image, ExportOptions{loops});
        EXPECT_EQ(s.ticks, 24u + 36u * static_cast<uint64_t>(loops));
        EXPECT_EQ(s.notes.size(), 1u + 2u * static_cast<size_t>(loops));
    }
}

TEST(MidiExport, TheFileHasATempoTrackAndATrackForEachChannel) {
    const std::vector<uint8_t> image = song_of(R"(
tpq 24
channel tune
    mode nogate instrument 14 volume 110 expression 95 c3:1/4 tempo 60 d3
    end
channel drums
    instrument 6 c4:1/4 instrument 9 c4
    end
channel silent
    r:1/4 end
)");
    const ExportResult e = export_midi(image, ExportOptions{});
    ASSERT_TRUE(e.ok) << e.error;
    const ReadResult r = read_midi(e.midi);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.file.ticks_per_quarter, 24);
    ASSERT_EQ(r.file.tracks.size(), 3u); // the silent channel has no track
    std::vector<std::pair<uint64_t, uint32_t>> tempos;
    for (const Event& ev : r.file.tracks[0].events) {
        if (ev.status == META && ev.data1 == META_TEMPO) {
            tempos.emplace_back(ev.tick,
                                (ev.payload[0] << 16) | (ev.payload[1] << 8) | ev.payload[2]);
        }
    }
    // A tick lasts 27562 / (11025 x) s: 24 of them 499991 us at tempo 120.
    EXPECT_EQ(tempos, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 499'991}, {24, 999'982}}));
    auto messages = [&r](size_t track) {
        std::vector<std::tuple<uint64_t, int, int, int>> out;
        for (const Event& ev : r.file.tracks[track].events) {
            if (ev.status < 0xF0) {
                out.emplace_back(ev.tick, ev.status, ev.data1, ev.data2);
            }
        }
        return out;
    };
    using M = std::vector<std::tuple<uint64_t, int, int, int>>;
    EXPECT_EQ(messages(1), (M{{0, 0xC0, 33, 0},
                              {0, 0xB0, 7, 127},
                              {0, 0xB0, 11, 64},
                              {0, 0x90, 48, 100},
                              {24, 0x80, 48, 0},
                              {24, 0x90, 50, 100},
                              {48, 0x80, 50, 0}}));
    // The drums on the percussion channel, the kick and the open hi-hat.
    const M drums = messages(2);
    ASSERT_EQ(drums.size(), 6u);
    EXPECT_EQ(drums[2], (std::tuple<uint64_t, int, int, int>{0, 0x99, 36, 100}));
    EXPECT_EQ(drums[4], (std::tuple<uint64_t, int, int, int>{24, 0x99, 46, 100}));
}

std::vector<uint8_t> demo_song(const char* name) {
    std::ifstream in(std::string(KVT_SONG_DIR) + "/" + name, std::ios::binary);
    std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), {}};
    EXPECT_FALSE(image.empty()) << name;
    image.push_back(0);
    return image;
}

TEST(MidiExport, ExportThenImportGivesTheSameNotes) {
    for (const char* name : {"demo.kvt", "pixel_parade.kvt", "cowbell_bossa.kvt"}) {
        const PlayedSong song = play_song_notes(demo_song(name), ExportOptions{});
        const ExportResult e = export_midi(demo_song(name), ExportOptions{});
        ASSERT_TRUE(e.ok) << name;
        const PlayedSong back = import_played(e.midi, 24);
        // A drum sound lasts to the next hit when imported, and a tom plays
        // at the key it was exported as: drums are compared by their sound.
        std::vector<Span> want;
        std::vector<Span> got;
        for (const PlayedNote& n : song.notes) {
            want.emplace_back(n.start, is_drum(n) ? 0 : n.end, is_drum(n) ? -n.instrument : n.note);
        }
        for (const PlayedNote& n : back.notes) {
            got.emplace_back(n.start, is_drum(n) ? 0 : n.end, is_drum(n) ? -n.instrument : n.note);
        }
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << name;
    }
}

} // namespace
} // namespace kvt::midi
