// The sequencer: tick timing, note lengths and gates, the end of a channel,
// phrase calls, and the hold, legato and portamento behaviour of note_on.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kvt {
namespace {

using test::Bytes;
using test::make_song;

class SequencerTest : public test::EngineTest {
  protected:
    // Numbers (from 1) of the sequencer calls that tick among the first
    // `calls`, seen on channel 0, whose tick counter moves on every tick: its
    // stream must hold a long rest.
    std::vector<int> ticking_calls(int calls) {
        std::vector<int> ticks;
        for (int call = 1; call <= calls; ++call) {
            const uint16_t before = engine.channels[0].tick_counter;
            sequencer_tick(engine);
            if (engine.channels[0].tick_counter != before) {
                ticks.push_back(call);
            }
        }
        return ticks;
    }

    // Runs one tick that reads the stream from the start.
    ChannelState& first_tick(const Bytes& song) {
        start_sequencer(song);
        sequencer_tick(engine);
        return engine.channels[0];
    }
};

using TickTiming = SequencerTest;
using Sequencer = SequencerTest;
using NoteOn = SequencerTest;

TEST_F(TickTiming, DefaultTempo) {
    // A channel that rests for ever keeps the song running.
    start_sequencer(make_song({{0x7F, 0xFF, 0xE0, 0xE2, 0x0A, 0x00}}));
    EXPECT_EQ(ticking_calls(65), (std::vector<int>{1, 8, 15, 22, 29, 36, 44, 51, 58, 65}));
}

TEST_F(TickTiming, FastestTempoFromTheFirstTick) {
    start_sequencer(make_song({{0xE7, 0xFF, 0x7F, 0xFF, 0xE0, 0xE2, 0x0C, 0x00}}));
    EXPECT_EQ(ticking_calls(31), (std::vector<int>{1, 4, 8, 11, 15, 18, 21, 25, 28, 31}));
    EXPECT_EQ(engine.tempo, 4080);
}

TEST_F(TickTiming, TempoZeroStopsTheTicksButNotThePerCallRoutines) {
    // Slide set up, then engine.tempo 0 on the first tick.
    const Bytes song = make_song({{0xED, 0x0C, 0x00, 0xEE, 0xE7, 0x00, 0x10, 0xBC, 0x00}});
    start_sequencer(song);
    EXPECT_EQ(ticking_calls(1000), std::vector<int>{1});
    EXPECT_EQ(engine.channels[0].state, STATE_SOUNDING);
    EXPECT_EQ(engine.channels[0].porta_offset, 12 * 262144 - 999 * 142);
    EXPECT_NE(sequencer_tick(engine), 0) << "the song never finishes";
}

TEST_F(Sequencer, NoteGateAndEndOfChannel) {
    start_sequencer(make_song({{0x0C, 0x9C, 0x00}}));
    std::vector<uint8_t> results;
    std::vector<uint8_t> states;
    for (int tick = 1; tick <= 14; ++tick) {
        engine.tempo_accumulator = -1; // make every call a tick
        engine.tempo = 0;
        results.push_back(sequencer_tick(engine));
        states.push_back(engine.channels[0].state);
        if (tick == 1) {
            EXPECT_EQ(engine.channels[0].tick_counter, 12);
            EXPECT_EQ(engine.channels[0].gate_ticks, 1);
            EXPECT_EQ(engine.channels[0].pitch, 40 * 256 + 26428);
        }
    }
    EXPECT_EQ(states[10], STATE_SOUNDING) << "tick 11";
    EXPECT_EQ(states[11], STATE_IDLE) << "tick 12 releases";
    EXPECT_EQ(engine.channels[0].envelope_fn, env_release);
    EXPECT_EQ(states[12], STATE_FINISHED) << "tick 13 ends the channel";
    EXPECT_EQ(results[12], 1) << "tick 13 still counts the channel";
    EXPECT_EQ(results[13], 0) << "tick 14 finds every channel finished";
    EXPECT_EQ(engine.channels[0].tick_counter, 1);
}

TEST_F(Sequencer, LengthEvents) {
    const std::pair<Bytes, uint16_t> cases[] = {
        {{0x01}, 1},         {{0x7E}, 126},       {{0x7F, 0x00}, 256}, {{0x7F, 0x05}, 261},
        {{0x7F, 0x7E}, 382}, {{0x7F, 0x7F}, 127}, {{0x7F, 0xFF}, 255},
    };
    for (const auto& [length, ticks] : cases) {
        Bytes stream = length;
        stream.push_back(0x80);
        const ChannelState& c = first_tick(make_song({stream}));
        EXPECT_EQ(c.note_length, ticks);
        EXPECT_EQ(c.tick_counter, ticks);
    }
}

TEST_F(Sequencer, NoteRangeAndPhraseCalls) {
    EXPECT_EQ(first_tick(make_song({{0x80}})).last_note, 12);
    EXPECT_EQ(first_tick(make_song({{0xDF}})).last_note, 107);

    // In phrase mode 0x80 and 0xDF call phrases 0 and 95.
    std::vector<Bytes> phrases(96, Bytes{0x00});
    phrases[0] = {0xEC, 32, 0x00};
    phrases[95] = {0xEC, 33, 0x00};
    EXPECT_EQ(first_tick(make_song({{0xF0, 0x01, 0x80}}, phrases)).last_note, 32);
    const Bytes song = make_song({{0xF0, 0x01, 0xDF, 0x00}}, phrases);
    ChannelState& c = first_tick(song);
    EXPECT_EQ(c.last_note, 33);
    EXPECT_EQ(c.state, STATE_SOUNDING);
    ASSERT_EQ(c.stack_depth, 3);
    EXPECT_EQ(c.loop_stack[0], 1);
    EXPECT_EQ(c.loop_stack[1], test::stream_start(song, 0) + 3) << "after the call byte";
    const uint32_t table = song[3] | song[4] << 8;
    EXPECT_EQ(c.loop_stack[2], song[table + 190] | song[table + 191] << 8) << "phrase 95";

    // Phrase mode turns every note byte into a call: a phrase of note bytes
    // only calls further (empty) phrases and plays nothing.
    std::vector<Bytes> empty(96, Bytes{0x00});
    empty[0] = {0xA0, 0x00};
    EXPECT_EQ(first_tick(make_song({{0xF0, 0x01, 0x80}}, empty)).last_note, 0);
}

TEST_F(Sequencer, NestedPhrasesReturnOneLevelPerEnd) {
    // Phrase 0 plays note 30 and calls phrase 1, which plays note 31; the
    // channel then plays note 40 (in phrase mode through CMD_NOTE) and ends.
    const std::vector<Bytes> phrases = {{0xEC, 30, 0x81, 0x00}, {0xEC, 31, 0x00}};
    start_sequencer(make_song({{0xF0, 0x01, 0x01, 0x80, 0xEC, 40, 0x00}}, phrases));
    std::vector<int> notes;
    for (int call = 0; call < 40 && engine.channels[0].state != STATE_FINISHED; ++call) {
        engine.tempo_accumulator = -1;
        engine.tempo = 0;
        sequencer_tick(engine);
        notes.push_back(engine.channels[0].last_note);
        if (notes.size() == 2) {
            EXPECT_EQ(engine.channels[0].stack_depth, 6);
        }
    }
    EXPECT_EQ(notes, (std::vector<int>{30, 31, 40, 40}));
    EXPECT_EQ(engine.channels[0].stack_depth, 0);
}

struct GateCase {
    uint16_t gate_ratio;
    uint16_t length;
    uint16_t gate_ticks;
};

TEST_F(NoteOn, GateTicks) {
    const GateCase cases[] = {{41, 12, 1}, {41, 100, 1}, {41, 200, 2},  {4100, 24, 23},
                              {0, 24, 1},  {4096, 1, 0}, {65495, 2, 1}, {2048, 10, 5}};
    for (const GateCase& k : cases) {
        ChannelState c = test::fresh_channel();
        select_instrument(c, 0);
        c.gate_ratio = k.gate_ratio;
        c.note_length = k.length;
        c.tick_fn = tick_nothing;
        note_on(c, 60);
        EXPECT_EQ(c.gate_ticks, k.gate_ticks) << k.gate_ratio << " " << k.length;
    }
    ChannelState c = test::fresh_channel();
    select_instrument(c, 0);
    c.mode_flags = MODE_NO_GATE;
    c.note_length = 24;
    c.gate_ratio = 41;
    note_on(c, 60);
    EXPECT_EQ(c.gate_ticks, 0);
}

TEST_F(NoteOn, PitchFromTransposeAndDetune) {
    ChannelState c = test::fresh_channel();
    select_instrument(c, 6);
    c.transpose = -12;
    c.detune = -115;
    c.note_length = 1;
    note_on(c, 90);
    EXPECT_EQ(c.pitch, 78 * 256 - 115 + 38515);
    EXPECT_EQ(c.last_note, 90) << "last_note is the note before transposition";
}

TEST_F(NoteOn, PortamentoStartsASlide) {
    ChannelState c = test::fresh_channel();
    select_instrument(c, 0);
    c.note_length = 4;
    c.play_flags = PLAY_PORTA_ENABLED;
    c.last_note = 40;
    note_on(c, 45);
    EXPECT_EQ(c.porta_offset, -1310720);
    EXPECT_EQ(c.tick_fn, porta_rise);
    EXPECT_EQ(c.play_flags, PLAY_PORTA_ENABLED | PLAY_PORTA_RUNNING);
    EXPECT_EQ(c.last_note, 45);

    c.porta_interval = 3;
    note_on(c, 50);
    EXPECT_EQ(c.porta_offset, 786432);
    EXPECT_EQ(c.tick_fn, porta_fall);

    c.porta_interval = 0;
    note_on(c, 50);
    EXPECT_EQ(c.porta_offset, 0);
    EXPECT_EQ(c.tick_fn, porta_fall) << "no interval falls, and ends at its first step";
    porta_fall(c);
    EXPECT_EQ(c.play_flags, PLAY_PORTA_ENABLED);
}

TEST_F(NoteOn, FirstSlideAfterSongStartComesFromNoteZero) {
    ChannelState& c = first_tick(make_song({{0xEE, 0x04, 0xBC, 0x00}}));
    EXPECT_EQ(c.porta_offset, -72 * 262144);
    EXPECT_EQ(c.tick_fn, porta_rise);
}

TEST_F(Sequencer, HoldJoinsNotesAndTheGateReleasesNothing) {
    // Hold on, three notes of 4 ticks (gate would release each), hold off,
    // two more notes: the first of them still joins, the second restarts.
    start_sequencer(
        make_song({{0xE1, 0x32, 0xF8, 0x04, 0xBC, 0xBE, 0xC0, 0xF9, 0xC1, 0xC3, 0xE0, 0x00}}));
    std::vector<uint8_t> states;
    std::vector<uint32_t> phases;
    for (int tick = 0; tick < 20; ++tick) {
        engine.tempo_accumulator = -1;
        engine.tempo = 0;
        sequencer_tick(engine);
        states.push_back(engine.channels[0].state);
        phases.push_back(engine.channels[0].phase);
        engine.channels[0].phase += 1000; // stands for rendering: a trigger resets it
    }
    for (int tick = 0; tick < 14; ++tick) {
        EXPECT_EQ(states[tick], STATE_SOUNDING) << tick;
    }
    EXPECT_EQ(states[14], STATE_IDLE) << "the gate releases the note joined after hold off";
    // Notes start on ticks 1, 5, 9, 13, 17 (indices 0, 4, 8, 12, 16).
    EXPECT_EQ(phases[4], 4000u) << "joined";
    EXPECT_EQ(phases[8], 8000u) << "joined";
    EXPECT_EQ(phases[12], 12000u) << "after hold off, still joined";
    EXPECT_EQ(phases[16], 0u) << "restarted";
    EXPECT_EQ(states[18], STATE_IDLE);
}

TEST_F(Sequencer, FinishedChannelNoLongerSlides) {
    ChannelState& c = first_tick(make_song({{0xED, 0x0C, 0x00, 0xEE, 0x01, 0xBC, 0x00}}));
    engine.tempo_accumulator = -1;
    engine.tempo = 0;
    sequencer_tick(engine); // the slide steps once, the channel ends
    ASSERT_EQ(c.state, STATE_FINISHED);
    const int32_t offset = c.porta_offset;
    ASSERT_TRUE(c.play_flags & PLAY_PORTA_RUNNING);
    sequencer_tick(engine);
    EXPECT_EQ(c.porta_offset, offset);
}

} // namespace
} // namespace kvt
