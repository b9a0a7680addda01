// kvt info: the song analysis times songs exactly as the engine plays them
// and finds the loop a listener hears: the first repetition, at ticks, of
// what the streams have set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/internal.h"
#include "loop_passes.h"
#include "song_generator.h"
#include "songtools/songtools.h"
#include "stream/stream.h"
#include "synth/synth.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace kvt::stream {

namespace {

constexpr uint64_t TEN_MINUTES = 10ull * 60 * 44100 / 128;

std::vector<uint8_t> image_of(const std::string& source) {
    const songtools::AssembleResult r = songtools::assemble_song(source);
    EXPECT_TRUE(r.ok) << source;
    std::vector<uint8_t> image = r.song;
    image.push_back(0);
    return image;
}

// The blocks the engine hands over until it reports finished, or 0 if that
// takes more than `limit`.
uint64_t rendered_blocks(const std::vector<uint8_t>& image, uint64_t limit) {
    EngineSource source(image);
    const int16_t* samples = nullptr;
    for (uint64_t blocks = 0; blocks <= limit; ++blocks) {
        if (source.next(samples) == Fetch::end) {
            return blocks;
        }
    }
    return 0;
}

TEST(SongTiming, TheSequencerAloneEndsWhereTheEngineDoes) {
    const char* const songs[] = {
        "prefix",
        "channel a\n end",
        "channel a\n len 12 n40 end", // ends on tick 14, call 94
        "channel a\n tempo 255 c4:30 d4 end\nchannel b\n tempo 10 c4:3 end",
        ("channel a\n loop 3 c4:5 break d4:7 endloop end\nchannel b\n porta 5 140 porta_on "
         "c4:20 e4 end"),
        "channel a\n mode phrase call p call p mode normal end\nphrase p\n note 60 end",
    };
    for (const char* source : songs) {
        const std::vector<uint8_t> image = image_of(source);
        const SongTiming t = time_song(image, TEN_MINUTES);
        ASSERT_EQ(t.ending, SongEnding::ends) << source;
        EXPECT_EQ(t.end_blocks, rendered_blocks(image, TEN_MINUTES)) << source;
    }
    EXPECT_EQ(time_song(image_of("channel a\n len 12 n40 end"), TEN_MINUTES).end_blocks, 97u);
    EXPECT_EQ(time_song(image_of("prefix"), TEN_MINUTES).end_blocks, 4u);
}

TEST(SongTiming, GeneratedSongsThatEndMatchTheEngine) {
    int ended = 0;
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        testing::SongGenerator generator(seed);
        std::vector<uint8_t> image = generator.song();
        image.push_back(0);
        const SongTiming t = time_song(image, TEN_MINUTES);
        if (t.ending == SongEnding::ends) {
            ++ended;
            EXPECT_EQ(t.end_blocks, rendered_blocks(image, TEN_MINUTES)) << "seed " << seed;
        } else if (t.ending == SongEnding::loops) {
            EXPECT_EQ(rendered_blocks(image, t.loop_start_block + 2 * t.loop_blocks), 0u)
                << "seed " << seed << " loops but the engine finishes";
        }
    }
    EXPECT_GT(ended, 20);
}

struct LoopCase {
    const char* name;
    const char* source;
    uint64_t loop_start_tick;
    uint64_t loop_ticks;
    uint64_t loop_start_block;
    uint64_t loop_blocks;
};

class SongLoops : public ::testing::TestWithParam<LoopCase> {};

TEST_P(SongLoops, StartAndLength) {
    const LoopCase& c = GetParam();
    const SongTiming t = time_song(image_of(c.source), TEN_MINUTES);
    ASSERT_EQ(t.ending, SongEnding::loops);
    EXPECT_EQ(t.loop_start_tick, c.loop_start_tick);
    EXPECT_EQ(t.loop_ticks, c.loop_ticks);
    EXPECT_EQ(t.loop_start_block, c.loop_start_block);
    EXPECT_EQ(t.loop_blocks, c.loop_blocks);
}

// The loop is the one heard: the streams' repeat at ticks, whatever phase
// the tempo accumulator has (it comes back only every 13781 calls). At tempo
// 120 (1920) a tick takes 13781 / 1920 = 7.18 calls; tick k > 1 falls on the
// call after the accumulator has taken 1920 k - 1920 - 1 + 1 ... that is
// call floor((k - 1) * 13781 / 1920) + 1, and is heard 3 blocks later.
INSTANTIATE_TEST_SUITE_P(
    Cases, SongLoops,
    ::testing::Values(
        // Tick 1 finds the channel idle, every later one sounding: the loop
        // starts at tick 2 (call 8) and takes one tick.
        LoopCase{"one_note_again_and_again", "channel a\n len 1\nx: c4 jump x", 2, 1, 11, 7},
        // Tempo 0: no tick after the first, the state stands still.
        LoopCase{"tempo_zero", "channel a\n tempo 0 c4 end", 1, 0, 4, 1},
        // A slide at tempo 0 runs until its offset reaches 0, then nothing
        // moves: speed 120 at tempo 1920 is 25824 a call, and 21 steps (calls 2
        // to 22) bring -2 semitones (-524288) to 0.
        LoopCase{"slide_at_tempo_zero", "channel a\n porta -2 120 porta_on tempo 0 c4 end", 1, 0,
                 22 + 3, 1},
        // Streams of 3 and 5 ticks repeat every 15 ticks, from the first.
        LoopCase{"two_channels", "channel a\nx: c4:3 jump x\nchannel b\ny: d4:5 jump y", 1, 15, 4,
                 107},
        // An intro of 100 ticks, then a loop of 3 ticks from tick 101 (call
        // 718) on.
        LoopCase{"intro_then_loop", "channel a\n c4:100\nx: d4:3 jump x", 101, 3, 718 + 3, 22},
        // A riff of 14 s (672 ticks at 48 a second) after an intro of 2 s.
        LoopCase{"riff_after_an_intro", "channel a\n tempo 120 c4:96\nx: d4:336 e4:336 jump x", 97,
                 672, 693, 4823},
        // Tempo changes inside the loop: 24 ticks at 120, 24 at 30.
        LoopCase{"tempo_changes_in_the_loop",
                 "channel a\n tempo 120\nx: c4:24 tempo 30 d4:24 tempo 120 jump x", 1, 48, 4, 859},
        // A slide on every note: its progress at a tick depends on the block
        // phase and is left out, its speed counts.
        LoopCase{"slides", "channel a\n porta 0 90 porta_on\nx: c4:5 e4:7 jump x", 1, 12, 4, 86},
        // Vibrato: its phase runs with the blocks, its settings count.
        LoopCase{"vibrato", "channel a\n vibrato 10 20 30 40\nx: c4:5 e4:7 jump x", 1, 12, 4, 86}),
    [](const ::testing::TestParamInfo<LoopCase>& param) { return param.param.name; });

TEST_P(SongLoops, PassesSoundAlike) {
    if (GetParam().loop_ticks != 0) {
        testing::expect_passes_alike(image_of(GetParam().source), 3);
    }
}

// Generated songs that loop: the heard loop is found, and its passes sound
// alike.
TEST(SongTiming, GeneratedLoopsPassAlike) {
    int checked = 0;
    for (uint32_t seed = 1; seed <= 400 && checked < 12; ++seed) {
        testing::SongGenerator generator(seed);
        std::vector<uint8_t> image = generator.song();
        image.push_back(0);
        const SongTiming t = time_song(image, TEN_MINUTES);
        if (t.ending != SongEnding::loops || t.loop_ticks == 0 ||
            t.loop_start_block + 3 * t.loop_blocks > TEN_MINUTES) {
            continue;
        }
        SCOPED_TRACE("seed " + std::to_string(seed));
        testing::expect_passes_alike(image, 3);
        ++checked;
    }
    EXPECT_GE(checked, 5);
}

TEST(SongTiming, GivesUpAtTheLimit) {
    // 65536 passes of a one-tick loop: about 22.8 minutes, then the end.
    const std::vector<uint8_t> image = image_of("channel a\n loop 0 c4:1 endloop end");
    const SongTiming short_look = time_song(image, TEN_MINUTES);
    EXPECT_EQ(short_look.ending, SongEnding::undecided);
    EXPECT_GE(short_look.examined_blocks, TEN_MINUTES - 1);
    const SongTiming long_look = time_song(image, 3 * TEN_MINUTES);
    EXPECT_EQ(long_look.ending, SongEnding::ends);
    EXPECT_EQ(long_look.end_blocks, rendered_blocks(image, 3 * TEN_MINUTES));
}

TEST(SongInfo, TemposAndInstrumentsHeard) {
    const SongInfo info = analyse_song(
        image_of("channel a\n tempo 100 instrument 3 c4:10 tempo 150 instrument 12 c4:10 end\n"
                 "channel b\n instrument 7 instrument 9 r:5 instrument 16 c4 end"),
        TEN_MINUTES);
    EXPECT_EQ(info.channel_words, 2);
    EXPECT_EQ(info.channels_played, 2);
    EXPECT_EQ(info.timing.ending, SongEnding::ends);
    ASSERT_EQ(info.tempos.size(), 2u);
    EXPECT_EQ(info.tempos[0].tempo, 1600);
    EXPECT_EQ(info.tempos[1].tempo, 2400);
    EXPECT_GT(info.tempos[1].block, info.tempos[0].block);
    // Instrument 7 is selected but never played; 12 is the same sound as 11.
    EXPECT_EQ(info.instruments_heard, (1u << 3) | (1u << 11) | (1u << 16));
}

// The tempo after each of the first `calls` sequencer calls, counted as the
// analysis lists it: the first one, then every change.
uint64_t tempo_entries(const std::vector<uint8_t>& image, uint64_t calls) {
    Engine engine{};
    song_start(engine, SongImage{image.data(), image.size()});
    uint64_t entries = 0;
    uint16_t last = 0;
    for (uint64_t m = 1; m <= calls; ++m) {
        const bool playing = sequencer_tick(engine) != 0;
        if (entries == 0 || engine.tempo != last) {
            ++entries;
            last = engine.tempo;
        }
        if (!playing) {
            break;
        }
    }
    return entries;
}

// A song of 19 bytes (the image adds its zero byte): one channel whose
// stream starts inside the header, three nested loops of 256 passes around
// two one-tick rests at tempos 255 and 254, ended by the image's zero byte.
// The tempo changes on every tick for some 90 hours; the analysis keeps the
// first changes and counts the rest, however long it looks.
const std::vector<uint8_t> tempo_every_tick = {0x01, 0x03, 0x00, 0xE4, 0x00, 0xE4, 0x00,
                                               0xE4, 0x00, 0xE7, 0xFF, 0x01, 0xE0, 0xE7,
                                               0xFE, 0xE0, 0xE5, 0xE5, 0xE5, 0x00};

TEST(SongInfo, ManyTempoChangesAreCountedNotKept) {
    const struct {
        const char* name;
        std::vector<uint8_t> image;
        SongEnding ending;
    } cases[] = {
        {"ends", image_of("channel a\n len 1 loop 100 tempo 255 r tempo 254 r endloop end"),
         SongEnding::ends},
        // The loop search runs past the loop's first pass, which is all the
        // list covers.
        {"loops", image_of("channel a\n len 1\nx: loop 40 tempo 255 r tempo 254 r endloop jump x"),
         SongEnding::loops},
        {"undecided", tempo_every_tick, SongEnding::undecided},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SongInfo info = analyse_song(c.image, TEN_MINUTES);
        ASSERT_EQ(info.timing.ending, c.ending);
        const SongTiming& t = info.timing;
        const uint64_t blocks = t.ending == SongEnding::ends ? t.end_blocks
                                : t.ending == SongEnding::loops
                                    ? t.loop_start_block + t.loop_blocks - 1
                                    : t.examined_blocks;
        const uint64_t expected = tempo_entries(c.image, blocks - 3);
        EXPECT_GT(expected, TEMPO_LIST_LIMIT);
        EXPECT_EQ(info.tempo_count, expected);
        ASSERT_EQ(info.tempos.size(), TEMPO_LIST_LIMIT);
        EXPECT_EQ(info.tempos[0].tempo, 255 * 16);
        EXPECT_EQ(info.tempos[63].tempo, 254 * 16);
        const std::string report = format_song_info("x.kvt", c.image.size() - 1, info);
        EXPECT_LT(report.size(), 4000u) << report;
        EXPECT_NE(report.find("\n             and " + std::to_string(expected - 64) + " more\n"),
                  std::string::npos)
            << report;
    }
    EXPECT_EQ(analyse_song(cases[0].image, TEN_MINUTES).tempo_count, 200u);
}

// Six channels at tempo 255 whose every tick reads 4082 events or a few
// more: an inline loop of 255 passes around 15 no-ops, then a one-tick rest;
// `around` and `after` put loops around that tick, and `jump_back` jumps
// back to them at the end.
std::vector<uint8_t> six_at_the_bound(const std::string& around, const std::string& after,
                                      bool jump_back) {
    std::string source;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        const std::string top = std::string("top_") + name;
        source +=
            std::string("channel ") + name + "\n tempo 255 len 1\n" + top + ": " + around +
            " loop 255 nop nop nop nop nop nop nop nop nop nop nop nop nop nop nop endloop r " +
            after + (jump_back ? " jump " + top : " end") + "\n";
    }
    return image_of(source);
}

// The search stops once it has read its limit of events, and only then: a
// song whose ticks read thousands of events each is undecided where the
// limit falls, and says so; one whose loop the search finds within the limit
// is timed as with no limit at all.
TEST(SongTiming, StopsAtTheEventLimit) {
    const struct {
        const char* name;
        std::vector<uint8_t> image;
        SongEnding ending;
    } cases[] = {
        {"never repeats", six_at_the_bound("loop 0 loop 0", "endloop endloop", false),
         SongEnding::undecided},
        {"loops within the limit", six_at_the_bound("loop 4 loop 255", "endloop endloop", true),
         SongEnding::loops},
        {"light, never repeats", tempo_every_tick, SongEnding::undecided},
    };
    constexpr uint64_t THIRTY_MINUTES = 3 * TEN_MINUTES;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SongInfo info = analyse_song(c.image, THIRTY_MINUTES);
        const SongTiming& t = info.timing;
        ASSERT_EQ(t.ending, c.ending);
        const std::string report = format_song_info("x.kvt", c.image.size() - 1, info);
        const bool out_of_events = t.search_events >= SEARCH_EVENT_LIMIT;
        EXPECT_EQ(t.out_of_events, out_of_events);
        EXPECT_EQ(report.find("where the search stopped") != std::string::npos, out_of_events)
            << report;
        if (out_of_events) {
            // The limit is looked at before each call, which reads at most
            // EVENT_LIMIT events a channel.
            EXPECT_LT(t.search_events, SEARCH_EVENT_LIMIT + uint64_t{CHANNEL_COUNT} * EVENT_LIMIT);
            EXPECT_LT(t.examined_blocks, THIRTY_MINUTES);
            EXPECT_NE(report.find(" after reading " + std::to_string(t.search_events) + " events"),
                      std::string::npos)
                << report;
            const SongTiming more = time_song(c.image, t.examined_blocks + 10, UINT64_MAX);
            EXPECT_EQ(more.ending, SongEnding::undecided);
            EXPECT_EQ(more.examined_blocks, t.examined_blocks + 10);
        } else {
            const SongTiming unlimited = time_song(c.image, THIRTY_MINUTES, UINT64_MAX);
            EXPECT_EQ(t.ending, unlimited.ending);
            EXPECT_EQ(t.examined_blocks, unlimited.examined_blocks);
            EXPECT_EQ(t.loop_start_block, unlimited.loop_start_block);
            EXPECT_EQ(t.loop_blocks, unlimited.loop_blocks);
            EXPECT_EQ(t.loop_ticks, unlimited.loop_ticks);
            EXPECT_EQ(t.search_events, unlimited.search_events);
        }
    }
}

// Generated songs read far fewer events than the limit: each is timed as
// with no limit.
TEST(SongTiming, GeneratedSongsAreTimedAsWithNoEventLimit) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        testing::SongGenerator generator(seed);
        std::vector<uint8_t> image = generator.song();
        image.push_back(0);
        const SongTiming t = time_song(image, TEN_MINUTES);
        const SongTiming unlimited = time_song(image, TEN_MINUTES, UINT64_MAX);
        EXPECT_FALSE(t.out_of_events);
        EXPECT_EQ(t.ending, unlimited.ending);
        EXPECT_EQ(t.end_blocks, unlimited.end_blocks);
        EXPECT_EQ(t.examined_blocks, unlimited.examined_blocks);
        EXPECT_EQ(t.loop_start_block, unlimited.loop_start_block);
        EXPECT_EQ(t.loop_blocks, unlimited.loop_blocks);
        EXPECT_EQ(t.search_events, unlimited.search_events);
    }
}

// Songs whose search takes each of its ways: an end, loops found by the
// cycle search early and late (a long intro before a short loop is the one
// the search sees last), a tempo of 0, the limit of blocks, and six heavy
// channels, whose every call reads thousands of events, that loop at once
// or never repeat (the limit of events).
std::vector<std::pair<std::string, std::vector<uint8_t>>> searched_songs(uint32_t seeds) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> songs = {
        {"ends", image_of("channel a\n len 12 n40 end")},
        {"intro then loop", image_of("channel a\n c4:100\nx: d4:3 jump x")},
        {"long intro, short loop",
         image_of("channel a\n len 1 loop 255 loop 4 c4 endloop endloop\nx: d4 jump x")},
        {"tempo changes in the loop",
         image_of("channel a\n tempo 120\nx: c4:24 tempo 30 d4:24 tempo 120 jump x")},
        {"slide at tempo 0", image_of("channel a\n porta -2 120 porta_on tempo 0 c4 end")},
        {"no end within the limit", image_of("channel a\n loop 0 c4:1 endloop end")},
        {"many tempos",
         image_of("channel a\n len 1\nx: loop 40 tempo 255 r tempo 254 r endloop jump x")},
        {"heavy, loops at once", six_at_the_bound("", "", true)},
        {"heavy, never repeats", six_at_the_bound("loop 0 loop 0", "endloop endloop", false)},
    };
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        testing::SongGenerator generator(seed);
        std::vector<uint8_t> image = generator.song();
        image.push_back(0);
        songs.emplace_back("seed " + std::to_string(seed), std::move(image));
    }
    return songs;
}

// The search a call at a time finds what it finds at once, and while it has
// not decided it never says the loop's first pass could end earlier than it
// does: what a song plays before that place is the same whatever it finds.
TEST(SongTiming, InStepsAsAtOnce) {
    for (const auto& [name, image] : searched_songs(20)) {
        SCOPED_TRACE(name);
        const SongInfo whole = analyse_song(image, TEN_MINUTES);
        const SongTiming& t = whole.timing;
        const uint64_t loop_end =
            t.ending == SongEnding::loops ? t.loop_start_block + t.loop_blocks : UINT64_MAX;
        TimingSearch search(image, TEN_MINUTES);
        EXPECT_EQ(search.info().channels_played, whole.channels_played);
        uint64_t steps = 0;
        while (!search.advance(1, 0)) {
            ++steps;
            ASSERT_LE(search.earliest_loop_end(), loop_end) << "after " << steps << " calls";
        }
        EXPECT_EQ(search.info(), whole);
        // A step does at least what it is asked.
        TimingSearch bigger(image, TEN_MINUTES);
        uint64_t big_steps = 0;
        while (!bigger.advance(SEARCH_STEP_CALLS, SEARCH_STEP_WORK)) {
            ++big_steps;
        }
        EXPECT_EQ(bigger.info(), whole);
        EXPECT_LE(big_steps, steps / SEARCH_STEP_CALLS + 1);
    }
}

// A shaper that learns its plan as the song plays gives the samples of one
// that knew it from the start, for every way a plan can end a song: the
// search, a step a block, is finished early where a plan could act before it
// has decided (a heavy song that loops at once, an undecided song's fade of
// ten minutes from its start).
TEST(LengthShaper, LearnsThePlanAsTheSongPlays) {
    // Every plan but for ever ends within the ten minutes of an undecided
    // song, and for ever changes nothing.
    constexpr uint64_t MINUTE = 60 * SAMPLE_RATE / BLOCK_SAMPLES;
    const struct {
        const char* name;
        LengthOptions options;
        uint64_t blocks;
    } plans[] = {
        {"two loops and a fade", LengthOptions{}, 11 * MINUTE},
        {"one loop, no fade", LengthOptions{.loops = 1, .fade_samples = 0}, 11 * MINUTE},
        {"a fade of ten minutes",
         LengthOptions{.loops = 1, .fade_samples = UNDECIDED_LENGTH_SAMPLES}, 11 * MINUTE},
        {"an exact length", LengthOptions{.exact_samples = 300000, .exact = true}, MINUTE},
        {"for ever", LengthOptions{.forever = true}, MINUTE},
    };
    for (const auto& [name, image] : searched_songs(4)) {
        // A heavy song takes some 8 ms a second to render: the first 10
        // seconds of it.
        const bool heavy = name.starts_with("heavy");
        if (name == "heavy, never repeats") {
            continue;
        }
        const SongTiming timing = time_song(image, TIMING_SEARCH_BLOCKS);
        for (const auto& p : plans) {
            SCOPED_TRACE(name + ", " + p.name);
            const LengthPlan plan = plan_length(timing, p.options);
            LengthShaper known(plan);
            LengthShaper learning(image, p.options);
            EXPECT_EQ(learning.plan_known(), p.options.exact || p.options.forever);
            EngineSource source(image);
            std::vector<int16_t> expected;
            std::vector<int16_t> got;
            const int16_t* samples = nullptr;
            const uint64_t blocks = heavy ? std::min(p.blocks, MINUTE / 6) : p.blocks;
            for (uint64_t b = 0; b < blocks && !known.done(); ++b) {
                expected.clear();
                got.clear();
                if (source.next(samples) != Fetch::block) {
                    known.song_ended(expected);
                    learning.song_ended(got);
                    ASSERT_EQ(got, expected) << "at the end";
                    break;
                }
                known.push(samples, BLOCK_SAMPLES, expected);
                learning.push(samples, BLOCK_SAMPLES, got);
                ASSERT_EQ(got, expected) << "block " << b;
            }
            EXPECT_EQ(learning.done(), known.done());
            learning.learn();
            EXPECT_TRUE(learning.plan_known());
            EXPECT_EQ(learning.plan(), plan);
        }
    }
}

// Whole records are compared but for the few fields that
// forget_unread_state names: a byte changed anywhere else, in a channel
// record or in the engine, makes two states differ, so a field added to
// either record counts from the start.
TEST(SongState, EveryFieldButTheUnreadOnesCounts) {
    struct Field {
        size_t offset;
        size_t size;
    };
    const Field unread[] = {
        {offsetof(ChannelState, phase), sizeof(ChannelState::phase)},
        {offsetof(ChannelState, phase_step), sizeof(ChannelState::phase_step)},
        {offsetof(ChannelState, env_level), sizeof(ChannelState::env_level)},
        {offsetof(ChannelState, vibrato_offset), sizeof(ChannelState::vibrato_offset)},
        {offsetof(ChannelState, lfo_phase), sizeof(ChannelState::lfo_phase)},
        {offsetof(ChannelState, lfo_depth), sizeof(ChannelState::lfo_depth)},
        {offsetof(ChannelState, lfo_fn), sizeof(ChannelState::lfo_fn)},
    };
    auto is_unread = [&](size_t at) {
        const size_t first = offsetof(Engine, channels);
        if (at < first || at >= first + sizeof(Engine::channels)) {
            return false;
        }
        const size_t in_record = (at - first) % sizeof(ChannelState);
        for (const Field& f : unread) {
            if (in_record >= f.offset && in_record < f.offset + f.size) {
                return true;
            }
        }
        return false;
    };
    // A slide runs and the loop stacks are full, so that the slide routine
    // and every loop-stack word count too.
    Engine state{};
    for (ChannelState& c : state.channels) {
        c.play_flags = PLAY_PORTA_RUNNING;
        c.stack_depth = LOOP_STACK_WORDS;
    }
    int counted = 0;
    for (size_t at = 0; at < sizeof(Engine); ++at) {
        Engine changed = state;
        reinterpret_cast<unsigned char*>(&changed)[at] ^= 1;
        if (changed == state) {
            continue; // padding between fields
        }
        EXPECT_EQ(same_state(changed, state), is_unread(at)) << "byte " << at;
        counted += is_unread(at) ? 0 : 1;
    }
    EXPECT_GT(counted, 1500);

    // With no slide running the slide routine does not count, nor do the
    // loop-stack words above the top but the exit positions.
    Engine idle{};
    idle.channels[0].stack_depth = 3;
    Engine other = idle;
    other.channels[0].tick_fn = porta_rise;
    other.channels[0].loop_stack[3] = 7;
    other.channels[0].loop_stack[4] = 7;
    EXPECT_TRUE(same_state(idle, other));
    other.channels[0].loop_stack[5] = 7;
    EXPECT_FALSE(same_state(idle, other)) << "a loop keeps its exit position";
}

// What the analysis leaves out is never read by the sequencer: a state with
// all of it scrambled goes on exactly as the state itself, call for call.
TEST(SongState, TheUnreadStateIsNeverReadByTheSequencer) {
    std::mt19937 rng(11);
    auto scramble = [&rng](Engine& e) {
        for (ChannelState& c : e.channels) {
            c.phase = static_cast<uint32_t>(rng());
            c.phase_step = static_cast<uint32_t>(rng()) | 1;
            c.env_level = static_cast<int32_t>(rng());
            c.vibrato_offset = static_cast<int32_t>(rng());
            c.lfo_phase = static_cast<int16_t>(rng());
            c.lfo_depth = static_cast<int16_t>(rng());
            c.lfo_fn = lfo_run;
            if ((c.play_flags & PLAY_PORTA_RUNNING) == 0) {
                c.tick_fn = porta_fall;
            }
            for (int i = c.stack_depth; i + 2 < LOOP_STACK_WORDS; i += 3) {
                c.loop_stack[i] = static_cast<uint16_t>(rng());
                c.loop_stack[i + 1] = static_cast<uint16_t>(rng());
            }
        }
    };
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        testing::SongGenerator generator(seed);
        std::vector<uint8_t> image = generator.song();
        image.push_back(0);
        Engine played{};
        song_start(played, SongImage{image.data(), image.size()});
        for (int call = 1; call <= 3000; ++call) {
            sequencer_tick(played);
            if (call % 1000 != 1) {
                continue;
            }
            Engine scrambled = played;
            scramble(scrambled);
            Engine plain = played;
            for (int more = 1; more <= 1500; ++more) {
                sequencer_tick(plain);
                sequencer_tick(scrambled);
                ASSERT_TRUE(same_state(plain, scrambled))
                    << "seed " << seed << ", call " << call << " + " << more;
            }
        }
    }
}

TEST(SongInfo, TheReport) {
    const std::vector<uint8_t> image = image_of("channel a\n tempo 150 instrument 2 c4:12 end");
    const std::string report =
        format_song_info("x.kvt", image.size() - 1, analyse_song(image, TEN_MINUTES));
    EXPECT_NE(report.find("channels:    1 played"), std::string::npos) << report;
    EXPECT_NE(report.find("tempo:       150 (60.00 ticks/s)"), std::string::npos) << report;
    EXPECT_NE(report.find("instruments: 2\n"), std::string::npos) << report;
    EXPECT_NE(report.find("ends:        yes, after 0:00."), std::string::npos) << report;
}

TEST(Times, ToTheSecondOrToTheMillisecond) {
    const struct {
        uint64_t samples;
        Precision precision;
        uint32_t rate;
        const char* text;
    } cases[] = {
        {20985ull * 128, Precision::milliseconds, SAMPLE_RATE, "1:00.909"},
        {1240313ull * 128, Precision::milliseconds, SAMPLE_RATE, "1:00:00.001"},
        {1240313ull * 128, Precision::seconds, SAMPLE_RATE, "1:00:00"},
        {3599ull * 44100 + 44099, Precision::seconds, SAMPLE_RATE, "59:59"},
        // The last sample of a second rounds up to the next.
        {3599ull * 44100 + 44099, Precision::milliseconds, SAMPLE_RATE, "1:00:00.000"},
        {22050, Precision::milliseconds, SAMPLE_RATE, "0:00.500"},
        {90ull * 48000 + 24, Precision::milliseconds, 48000, "1:30.001"},
        {UINT64_MAX, Precision::milliseconds, SAMPLE_RATE, "116192643447:24:07.429"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_time(c.samples, c.precision, c.rate), c.text) << c.samples;
    }
}

} // namespace
} // namespace kvt::stream
