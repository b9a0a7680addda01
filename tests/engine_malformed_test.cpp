// Songs that break the format's rules: every read stays inside the image,
// every loop is bounded, and the engine's answers are the ones chosen for
// such songs.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kvt {
namespace {

using test::Bytes;
using test::make_song;

class Malformed : public test::EngineTest {
  protected:
    // One sequencer call, made a tick.
    void tick() {
        engine.tempo_accumulator = -1;
        engine.tempo = 0;
        sequencer_tick(engine);
    }
};

TEST_F(Malformed, ReadsBeyondTheImageAreZero) {
    // The image proper holds only a header claiming three channels whose
    // streams, and whose phrase table, lie far beyond its end.
    const Bytes image = {0x03, 0x00, 0x10, 0xFF, 0xFF, 0x34, 0x12};
    start_sequencer(image);
    EXPECT_EQ(song_byte(engine, 6), 0x12);
    EXPECT_EQ(song_byte(engine, 7), 0);
    EXPECT_EQ(song_byte(engine, 0xFFFFFFFF), 0);
    EXPECT_EQ(song_word(engine, 6), 0x0012);
    EXPECT_EQ(engine.channels[0].read_ptr, 0x1000u);
    EXPECT_EQ(engine.channels[1].read_ptr, 0xFFFFu);
    EXPECT_EQ(engine.channels[2].read_ptr, 0x1234u);
    EXPECT_EQ(engine.phrase_table, 0u) << "header bytes beyond the image read 0";
    tick();
    EXPECT_EQ(engine.channels[0].state, STATE_FINISHED) << "a stream off the image ends at once";
    EXPECT_EQ(engine.channels[1].state, STATE_FINISHED);
}

TEST_F(Malformed, EmptyImageIsASongWithoutChannels) {
    const std::vector<test::Block> blocks = render(Bytes{}, 100);
    EXPECT_EQ(blocks.size(), 4u);
    EXPECT_TRUE(engine_is_finished(engine));
}

TEST_F(Malformed, PhraseOrSectionRunningOffTheImageReturns) {
    // Phrase 0's offset points past the end: its stream reads 0 and returns.
    Bytes song = make_song({{0xF0, 0x01, 0x80, 0xEC, 50, 0x00}});
    song[3] = 0xF0; // phrase table at 0xFFF0, outside
    song[4] = 0xFF;
    start_sequencer(song);
    tick();
    // The entry reads 0, so the phrase is the image from byte 0: the header's
    // bytes 01 09 read as lengths, its 00 returns, and the note follows.
    EXPECT_EQ(engine.channels[0].last_note, 50);
    EXPECT_EQ(engine.channels[0].note_length, 9);
    EXPECT_EQ(engine.channels[0].stack_depth, 0);

    // A repeat call of a section outside the image plays nothing n times.
    start_sequencer(make_song({{0xE3, 0x00, 0xF0, 3, 0xEC, 50, 0x00}}));
    tick();
    EXPECT_EQ(engine.channels[0].last_note, 50);
    EXPECT_EQ(engine.channels[0].stack_depth, 0);
}

TEST_F(Malformed, NinthLoopEntryEndsTheChannel) {
    // Nine nested inline loops; the ninth push ends the channel as an end
    // event does, without releasing the voice.
    Bytes stream = {0xF0, 0x02, 0x04, 0xBC}; // a sounding note without gate first
    for (int i = 0; i < 9; ++i) {
        stream.insert(stream.end(), {0xE4, 0x02});
    }
    stream.insert(stream.end(), {0xEC, 50, 0x00});
    start_sequencer(make_song({stream}));
    for (int i = 0; i < 5; ++i) {
        tick();
    }
    const ChannelState& c = engine.channels[0];
    EXPECT_EQ(c.state, STATE_FINISHED);
    EXPECT_EQ(c.tick_counter, 1);
    EXPECT_EQ(c.stack_depth, 24);
    EXPECT_EQ(c.envelope_fn, env_attack) << "not released";
    EXPECT_EQ(c.last_note, 72);

    // The same for repeat calls and phrase calls.
    Bytes calls = {0xE3, 9, 0, 1}; // repeat call of itself
    start_sequencer(make_song({calls}));
    tick();
    EXPECT_EQ(engine.channels[0].state, STATE_FINISHED);
    EXPECT_EQ(engine.channels[0].stack_depth, 24);

    std::vector<Bytes> phrases = {{0x80}}; // phrase 0 calls phrase 0
    start_sequencer(make_song({{0xF0, 0x01, 0x80}}, phrases));
    tick();
    EXPECT_EQ(engine.channels[0].state, STATE_FINISHED);
    EXPECT_EQ(engine.channels[0].stack_depth, 24);
}

TEST_F(Malformed, LoopEndAndBreakOnAnEmptyStackDoNothing) {
    start_sequencer(make_song({{0xE5, 0xF6, 0xE5, 0xEC, 50, 0x00}}));
    tick();
    EXPECT_EQ(engine.channels[0].last_note, 50);
    EXPECT_EQ(engine.channels[0].stack_depth, 0);
    EXPECT_EQ(engine.channels[0].state, STATE_SOUNDING);
}

TEST_F(Malformed, StreamThatNeverYieldsEndsAtTheEventLimit) {
    // A jump onto itself, and a loop of commands only.
    const Bytes songs[] = {make_song({{0xE2, 9, 0}}),
                           make_song({{0xE4, 0x00, 0xF7, 0xE5, 0xE2, 9, 0}}),
                           make_song({{0xE2, 9, 0}, {0x10, 0xBC, 0x00}})};
    for (const Bytes& song : songs) {
        start_sequencer(song);
        tick();
        EXPECT_EQ(engine.channels[0].state, STATE_FINISHED);
        EXPECT_EQ(engine.channels[0].tick_counter, 1);
    }
    EXPECT_EQ(engine.channels[1].state, STATE_SOUNDING) << "the other channels go on";

    // Many commands before a note are fine below the bound: 255 passes of a
    // two-event body (under 4096 events) reach the note; 65536 passes do not.
    start_sequencer(make_song({{0xE4, 0xFF, 0xF7, 0xE5, 0xEC, 50, 0x00}}));
    tick();
    EXPECT_EQ(engine.channels[0].state, STATE_SOUNDING);
    EXPECT_EQ(engine.channels[0].last_note, 50);
    start_sequencer(make_song({{0xE4, 0x00, 0xF7, 0xE5, 0xEC, 50, 0x00}}));
    tick();
    EXPECT_EQ(engine.channels[0].state, STATE_FINISHED);
    EXPECT_EQ(engine.channels[0].last_note, 0);
}

TEST_F(Malformed, ExtremeValuesStayInRange) {
    // Transpose +127 on the highest note, detune, deep vibrato, volume 255 and
    // expression steps far past the top of the scale: every conversion gets
    // an argument outside its table and answers within 0 to 65521.
    Bytes stream = {0xE8, 0x06, 0xE6, 0x7F, 0xEB, 0x7F, 0xE9, 0xFF, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 40; ++i) {
        stream.insert(stream.end(), {0xFB, 0x7F});
    }
    stream.insert(stream.end(), {0xEC, 0xFF, 0x00});
    const std::vector<test::Block> blocks = render(make_song({stream}), 2000);
    EXPECT_LE(engine.channels[0].phase_step, 65521u);
    EXPECT_GT(blocks.size(), 4u);

    // A huge negative transpose on a low note: pitch sum below 0.
    const std::vector<test::Block> low =
        render(make_song({{0xE6, 0x80, 0xEB, 0x80, 0x10, 0x80, 0x00}}), 20);
    // Its phase step is 0: mixed once as a constant, then skipped.
    EXPECT_FALSE(test::silent(low[4]));
    EXPECT_TRUE(test::silent(low.back()));
}

TEST_F(Malformed, OffsetsWrapAt64KiBInLargeImages) {
    // A stream placed beyond 65535 cannot be reached; a loop entry pushed
    // there stores its position modulo 65536.
    Bytes image(70000, 0);
    image[0] = 1;
    image[1] = 9;    // stream at 9
    image[9] = 0xE2; // jump to 0xFFFE
    image[10] = 0xFE;
    image[11] = 0xFF;
    image[0xFFFE] = 0xF7;
    image[0xFFFF] = 0xE4; // loop at 0xFFFF, body starts at 0x10001 -> stored 1
    image[0x10000] = 0x02;
    image[0x10001] = 0xEC;
    image[0x10002] = 50;
    start_sequencer(image);
    tick();
    EXPECT_EQ(engine.channels[0].last_note, 50);
    EXPECT_EQ(engine.channels[0].loop_stack[1], 1);
}

} // namespace
} // namespace kvt
