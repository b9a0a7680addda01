// The MIDI file reader and writer: what each kind of event reads as, and the
// one line said of every file that cannot be read whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "midi/midi.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace kvt::midi {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes header(int format, int tracks, int division = 96) {
    return {'M',
            'T',
            'h',
            'd',
            0,
            0,
            0,
            6,
            0,
            static_cast<uint8_t>(format),
            0,
            static_cast<uint8_t>(tracks),
            static_cast<uint8_t>(division >> 8),
            static_cast<uint8_t>(division)};
}

Bytes chunk(const char* id, const Bytes& body, int64_t said_length = -1) {
    const auto n =
        static_cast<uint32_t>(said_length < 0 ? static_cast<int64_t>(body.size()) : said_length);
    Bytes out(id, id + 4);
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes file(int format, const std::vector<Bytes>& tracks) {
    Bytes out = header(format, static_cast<int>(tracks.size()));
    for (const Bytes& t : tracks) {
        const Bytes c = chunk("MTrk", t);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Event channel(uint64_t tick, uint8_t status, uint8_t a, uint8_t b = 0) {
    return Event{tick, status, a, b, {}};
}

Event meta(uint64_t tick, uint8_t type, Bytes payload) {
    return Event{tick, META, type, 0, std::move(payload)};
}

TEST(MidiRead, ReadsEveryKindOfEventAtItsAbsoluteTick) {
    // Running status over a meta and a system exclusive event, a system
    // exclusive event in two packets (F0, then F7), a 2-byte time, a system
    // common message that is skipped and meta events of several lengths.
    const Bytes track = {
        0x00, 0x90, 60,   100,                    // note on
        0x60, 61,   90,                           // running status, 96 ticks later
        0x00, 0xFF, 0x03, 3,    'a',  'b',  'c',  // track name
        0x00, 61,   0,                            // running status kept over the meta
        0x81, 0x00, 0xF0, 2,    0x43, 0x12,       // sysex after 128 ticks
        0x00, 0xF7, 1,    0xF7,                   // its continuation
        0x00, 0xF2, 1,    2,                      // song position: skipped
        0x00, 60,   0,                            // running status over them too
        0x00, 0xC3, 5,                            // program change: one data byte
        0x00, 0xFF, 0x51, 3,    0x07, 0xA1, 0x20, // tempo
        0x00, 0xFF, 0x2F, 0,                      // end of track
        0x00, 0x90, 1,    1,                      // after the end: not events
    };
    const ReadResult r = read_midi(file(0, {track}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.file.format, 0);
    EXPECT_EQ(r.file.ticks_per_quarter, 96);
    ASSERT_EQ(r.file.tracks.size(), 1u);
    const std::vector<Event> want = {
        channel(0, 0x90, 60, 100),
        channel(96, 0x90, 61, 90),
        meta(96, 0x03, {'a', 'b', 'c'}),
        channel(96, 0x90, 61, 0),
        Event{224, 0xF0, 0, 0, {0x43, 0x12}},
        Event{224, 0xF7, 0, 0, {0xF7}},
        channel(224, 0x90, 60, 0),
        channel(224, 0xC3, 5),
        meta(224, 0x51, {0x07, 0xA1, 0x20}),
        meta(224, 0x2F, {}),
    };
    EXPECT_EQ(r.file.tracks[0].events, want);
}

TEST(MidiRead, TakesTracksOfAnyLengthAndSkipsChunksOfOtherKinds) {
    Bytes long_track;
    for (int i = 0; i < 100000; ++i) {
        long_track.insert(long_track.end(), {0x00, 0x90, 60, 100, 0x01, 0x80, 60, 0});
    }
    const Bytes bytes = header(1, 3) + chunk("MTrk", {}) + chunk("XFIH", {1, 2, 3}) +
                        chunk("MTrk", long_track) + chunk("MTrk", {0x00, 0xFF, 0x2F, 0x00});
    const ReadResult r = read_midi(bytes);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.file.tracks.size(), 3u);
    EXPECT_TRUE(r.file.tracks[0].events.empty());
    EXPECT_EQ(r.file.tracks[1].events.size(), 200000u);
    EXPECT_EQ(r.file.tracks[1].events.back().tick, 100000u);
}

TEST(MidiRead, TimeCodeDivisionIsTicksAQuarterAtTempo120) {
    Bytes bytes = file(0, {{0x00, 0xFF, 0x2F, 0x00}});
    bytes[12] = 0xE7; // -25 frames a second
    bytes[13] = 40;   // 40 ticks a frame: 1000 a second, 500 a half second
    const ReadResult r = read_midi(bytes);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.file.ticks_per_quarter, 500);
}

struct BadCase {
    const char* name;
    Bytes bytes;
    const char* error; // a part of the one line said
};

class MidiReadRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(MidiReadRefuses, WithOneLine) {
    const ReadResult r = read_midi(GetParam().bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(GetParam().error), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
}

const Bytes END = {0x00, 0xFF, 0x2F, 0x00};

// Notes 2^28 - 1 ticks apart, the longest time an event has, until they
// pass the reader's bound on ticks.
Bytes far_notes() {
    Bytes t = {0x00, 0x90, 60, 1};
    for (int i = 0; i < 17; ++i) {
        t.insert(t.end(), {0xFF, 0xFF, 0xFF, 0x7F, 60, static_cast<uint8_t>(i % 2)});
    }
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    Files, MidiReadRefuses,
    ::testing::Values(
        BadCase{"empty", {}, "not a MIDI file"},
        BadCase{"a_song_file", {1, 9, 0, 0, 0, 0, 0, 0, 0, 0x80, 0}, "not a MIDI file"},
        BadCase{"header_cut_off", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}, "cut off"},
        BadCase{"header_length_absurd",
                Bytes{'M', 'T', 'h', 'd', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 96}, "cut off"},
        BadCase{"no_tracks", header(1, 0), "has no tracks"},
        BadCase{"format_2", header(2, 1) + chunk("MTrk", END), "format 2"},
        BadCase{"format_7", header(7, 1) + chunk("MTrk", END), "format 7"},
        BadCase{"format_0_of_two", file(0, {END, END}), "format 0 with 2 tracks"},
        BadCase{"fewer_tracks_than_said", header(1, 3) + chunk("MTrk", END), "1 of its 3 tracks"},
        BadCase{"track_length_past_the_end", header(1, 1) + chunk("MTrk", END, 1000),
                "cut off in track 1"},
        BadCase{"track_length_absurd", header(1, 1) + chunk("MTrk", END, 0xFFFFFFFE), "cut off"},
        BadCase{"data_without_status", file(1, {{0x00, 60, 100}}), "without a status"},
        BadCase{"channel_message_cut_off", file(1, {{0x00, 0x90, 60}}), "cut off"},
        BadCase{"data_byte_above_127", file(1, {{0x00, 0x90, 60, 0x90}}), "malformed"},
        BadCase{"time_cut_off", file(1, {{0x81}}), "time runs past"},
        BadCase{"time_of_five_bytes", file(1, {{0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 1, 1}}),
                "time runs past"},
        BadCase{"meta_length_past_the_chunk", file(1, {{0x00, 0xFF, 0x01, 0x20, 'a'}}),
                "meta event runs past"},
        BadCase{"meta_length_absurd", file(1, {{0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0x7F, 'a'}}),
                "meta event runs past"},
        BadCase{"sysex_length_past_the_chunk", file(1, {{0x00, 0xF0, 0x05, 0x43}}),
                "system exclusive"},
        BadCase{"escape_length_past_the_chunk", file(1, {{0x00, 0xF7, 0x7F}}), "system exclusive"},
        BadCase{"meta_without_type", file(1, {{0x00, 0xFF}}), "meta event"},
        BadCase{"system_message_cut_off", file(1, {{0x00, 0xF2, 0x01}}), "system message"},
        BadCase{"ticks_past_the_bound", file(1, {far_notes()}), "ticks"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MidiRead, RefusesADivisionOfNoTicks) {
    Bytes zero = file(0, {END});
    zero[12] = 0;
    zero[13] = 0;
    EXPECT_EQ(read_midi(zero).error, "a division of 0 ticks");
    Bytes frames = file(0, {END});
    frames[12] = 0xE0; // -32 frames a second
    EXPECT_NE(read_midi(frames).error.find("32 frames"), std::string::npos);
}

TEST(MidiRead, RefusesMoreEventsThanTheBound) {
    Bytes track;
    for (size_t i = 0; i <= MAX_EVENTS; ++i) {
        track.insert(track.end(), {0x00, 0xFE}); // active sensing: the smallest event
    }
    const ReadResult r = read_midi(file(1, {track}));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("more than"), std::string::npos) << r.error;
}

TEST(MidiWrite, WritesWhatTheReaderReadsBack) {
    MidiFile f;
    f.ticks_per_quarter = 480;
    Track conductor;
    conductor.events = {meta(0, META_TEMPO, {0x07, 0xA1, 0x20}),
                        meta(1920, META_TIME_SIGNATURE, {3, 2, 24, 8})};
    Track notes;
    notes.events = {channel(0, 0xC1, 33),
                    channel(0, 0x91, 40, 100),
                    channel(0, 0x91, 47, 90),
                    channel(100000, 0x81, 40, 0),
                    Event{100000, 0xF0, 0, 0, Bytes(300, 0x11)},
                    channel(100000, 0x81, 47, 0),
                    channel(200000000, 0xE1, 0, 0x40),
                    meta(200000000, META_END_OF_TRACK, {})};
    f.tracks = {conductor, notes};
    const Bytes bytes = write_midi(f);
    const ReadResult r = read_midi(bytes);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.file.format, 1);
    EXPECT_EQ(r.file.ticks_per_quarter, 480);
    ASSERT_EQ(r.file.tracks.size(), 2u);
    // The writer ends the conductor's track; the notes' track had its end.
    conductor.events.push_back(meta(1920, META_END_OF_TRACK, {}));
    EXPECT_EQ(r.file.tracks[0].events, conductor.events);
    EXPECT_EQ(r.file.tracks[1].events, notes.events);
    // Running status: the second note-on carries no status byte of its own.
    const Bytes second_note_on = {0x00, 0x91, 40, 100, 0x00, 47, 90};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), second_note_on.begin(), second_note_on.end()),
              bytes.end());
}

TEST(MidiWrite, OneTrackIsFormat0) {
    MidiFile f;
    f.tracks.resize(1);
    const Bytes bytes = write_midi(f);
    EXPECT_EQ(bytes[9], 0);
    EXPECT_TRUE(read_midi(bytes).ok);
}

} // namespace
} // namespace kvt::midi
