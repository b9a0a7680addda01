// The engine driver and the song start: the lead-in, the end of a song, the
// render pass's order and mix, the engine states, and header parsing.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kvt {
namespace {

using test::Block;
using test::Bytes;
using test::make_song;
using test::silent;

using Driver = test::EngineTest;
using SongStart = test::EngineTest;

TEST_F(Driver, SongWithoutChannelsIsFourSilentBlocks) {
    for (const Bytes& song : {Bytes{0}, Bytes{0, 0, 0}, make_song({})}) {
        const std::vector<Block> blocks = render(song, 100);
        ASSERT_EQ(blocks.size(), 4u);
        for (const Block& b : blocks) {
            EXPECT_EQ(b.size(), 128u);
            EXPECT_TRUE(silent(b));
        }
        EXPECT_TRUE(engine_is_finished(engine));
    }
}

TEST_F(Driver, FirstSoundIsTheFifthBlock) {
    const std::vector<Block> blocks = render(make_song({{0x10, 0xBC, 0x00}}), 8);
    ASSERT_EQ(blocks.size(), 8u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(silent(blocks[i])) << i;
    }
    // Square wave at volume 127: half the amplitude 15694, negative half first.
    EXPECT_EQ(blocks[4][0], -7847);
}

TEST_F(Driver, EndOfSongBlockCount) {
    // Tick k comes on sequencer call c_k; the pass making call p leaves p + 3
    // blocks handed over. The 0x0C 0x9C 0x00 song finishes on tick 14.
    std::vector<int> calls;
    int acc = 0;
    for (int call = 1; calls.size() < 14; ++call) {
        acc -= 1920;
        if (acc < 0) {
            acc += 13781;
            calls.push_back(call);
        }
    }
    const std::vector<Block> blocks = render(make_song({{0x0C, 0x9C, 0x00}}), 100000);
    EXPECT_EQ(blocks.size(), static_cast<size_t>(calls[13] + 3));
    EXPECT_TRUE(engine_is_finished(engine));
    // Released at tick 12 with a release that keeps the level: it sounds to the end.
    EXPECT_FALSE(silent(blocks.back()));
}

TEST_F(Driver, RingIndicesAndStates) {
    Bytes song = make_song({{0x7F, 0xFF, 0xE0, 0x00}});
    engine = Engine{};
    set_block_consumer(nullptr, nullptr);
    engine_start(engine, test::image_of(song));
    EXPECT_EQ(engine.ring_current, 1);
    EXPECT_EQ(engine.ring_target, 0);
    EXPECT_EQ(engine.engine_state, ENGINE_PLAYING);
    for (int n = 1; n <= 9; ++n) {
        engine_render_pass(engine);
        EXPECT_EQ(engine.ring_target, n % 4);
        EXPECT_EQ(engine.ring_current, (n - 1) % 4);
    }
    engine_stop(engine);
    EXPECT_EQ(engine.engine_state, ENGINE_STOPPED);
    EXPECT_FALSE(engine_is_finished(engine));

    Block seen;
    int blocks = 0;
    set_block_consumer([](void* n, const int16_t*, uint32_t) { ++*static_cast<int*>(n); }, &blocks);
    const uint8_t calls_before = static_cast<uint8_t>(engine.tempo_accumulator);
    engine_render_pass(engine);
    EXPECT_EQ(blocks, 0) << "a stopped engine renders nothing";
    EXPECT_EQ(static_cast<uint8_t>(engine.tempo_accumulator), calls_before) << "and does not tick";
    EXPECT_TRUE(engine_is_finished(engine));
    engine_stop(engine);
    EXPECT_TRUE(engine_is_finished(engine));
    engine_render_pass(engine);
    EXPECT_EQ(blocks, 0);
    set_block_consumer(nullptr, nullptr);
}

TEST_F(Driver, SixLoudVoicesWrapAround) {
    // Six square waves at volume 255 (amplitude 65521 >> 1 each) all start
    // on the negative half: the sum wraps in 16 bits.
    std::vector<Bytes> streams(6, Bytes{0xE9, 0x9F, 0x10, 0xBC, 0x00});
    const std::vector<Block> blocks = render(make_song(streams), 5);
    const int32_t h = log_to_linear(192 * 0x9F + 33792) >> 1;
    EXPECT_EQ(blocks[4][0], static_cast<int16_t>(-6 * h));
}

TEST_F(Driver, LowLevelVoiceStillAdvances) {
    // Volume 0 and expression 0 put the level far below silence: the
    // one-shot still plays out and ends, although nothing is heard.
    Bytes song = make_song(
        {{0xE8, 0x0A, 0xE9, 0x00, 0xFA, 0x00, 0xFB, 0x80, 0xFB, 0x80, 0x7F, 0x7E, 0xBC, 0x00}});
    std::vector<Block> blocks = render(song, 400);
    for (const Block& b : blocks) {
        ASSERT_TRUE(silent(b));
    }
    EXPECT_EQ(engine.channels[0].phase_step, 0u) << "the sample reached its end";
}

TEST_F(Driver, NullSlotDoesNotStopTheWalk) {
    engine = Engine{};
    Bytes song = make_song({{0x10, 0xBC, 0x00}, {0x10, 0xBC, 0x00}});
    test::Recorder recorder;
    set_block_consumer(test::Recorder::take, &recorder);
    engine_start(engine, test::image_of(song));
    set_voice_slot(engine, nullptr, 0);
    for (int i = 0; i < 3; ++i) {
        engine_render_pass(engine);
    }
    set_block_consumer(nullptr, nullptr);
    // Only channel 1 (volume 111) is mixed.
    EXPECT_EQ(recorder.blocks[4][0], -(log_to_linear(192 * 111 + 33792) >> 1));
}

// Engines share nothing: two played in turn in one thread give each the
// blocks it gives alone, and a copy taken in the middle of a song plays on
// exactly as the original does, record for record.
TEST_F(Driver, EnginesAreIndependentAndACopyPlaysOn) {
    // Vibrato, a slide, a looped and a one-shot voice, and a phrase call;
    // channel 0 jumps back to its start (13, after the header), and b's one
    // channel to its start at 9.
    const Bytes a =
        make_song({{0xF1, 0x20, 0x40, 0x10, 0x40, 0x08, 0xBC, 0xC0, 0xB5, 0xE2, 0x0D, 0x00},
                   {0xE8, 0x04, 0xEE, 0xED, 0x05, 0x60, 0x06, 0xB0, 0xB8, 0x00},
                   {0xE8, 0x0B, 0xF0, 0x01, 0x0C, 0x80, 0x80, 0x00}},
                  {{0xEC, 60, 0x00}});
    const Bytes b = make_song({{0xE8, 0x02, 0x03, 0xA0, 0xA4, 0xA7, 0xE2, 0x09, 0x00}});
    constexpr size_t BLOCKS = 300;
    const std::vector<Block> a_alone = render(a, BLOCKS);
    const std::vector<Block> b_alone = render(b, BLOCKS);

    Engine first{};
    Engine second{};
    test::Recorder first_blocks;
    test::Recorder second_blocks;
    set_block_consumer(test::Recorder::take, &first_blocks);
    engine_start(first, test::image_of(a));
    set_block_consumer(test::Recorder::take, &second_blocks);
    engine_start(second, test::image_of(b));
    for (size_t pass = 0; pass < 100; ++pass) {
        set_block_consumer(test::Recorder::take, &first_blocks);
        engine_render_pass(first);
        set_block_consumer(test::Recorder::take, &second_blocks);
        engine_render_pass(second);
    }
    Engine copy = first;
    EXPECT_TRUE(copy == first);
    test::Recorder copy_blocks;
    ASSERT_EQ(a_alone.size(), BLOCKS) << "the songs play on";
    ASSERT_EQ(b_alone.size(), BLOCKS);
    while (first_blocks.blocks.size() < BLOCKS && !engine_is_finished(first)) {
        set_block_consumer(test::Recorder::take, &first_blocks);
        engine_render_pass(first);
        set_block_consumer(test::Recorder::take, &copy_blocks);
        engine_render_pass(copy);
    }
    set_block_consumer(nullptr, nullptr);
    EXPECT_TRUE(first_blocks.blocks == a_alone);
    EXPECT_TRUE(
        std::vector<Block>(second_blocks.blocks.begin(), second_blocks.blocks.begin() + 100 + 3) ==
        std::vector<Block>(b_alone.begin(), b_alone.begin() + 100 + 3));
    EXPECT_TRUE(std::vector<Block>(a_alone.begin() + 103, a_alone.end()) == copy_blocks.blocks);
    EXPECT_TRUE(copy == first) << "the copy's records moved on as the original's did";
    copy.channels[2].phase ^= 1;
    EXPECT_FALSE(copy == first);
}

// A muted channel plays on as if heard: its records move on record for
// record as in the engine that hears it, it adds nothing to the blocks, and
// once it is heard again the blocks are the full mix.
TEST_F(Driver, AMutedChannelPlaysOnUnheard) {
    // Channel 1 sets the tempo and plays a one-shot, channel 2 slides on a
    // looped wave with vibrato, channel 3 a square in a phrase.
    const Bytes song = make_song(
        {{0xE7, 0x90, 0xE8, 0x0A, 0x10, 0xBC, 0xB0, 0xBC, 0x00},
         {0xE8, 0x04, 0xF1, 0x20, 0x40, 0x10, 0x40, 0xEE, 0xED, 0x05, 0x60, 0x06, 0xB0, 0xB8, 0x00},
         {0xE8, 0x0B, 0xF0, 0x01, 0x0C, 0x80, 0x80, 0x00}},
        {{0xEC, 60, 0x00}});
    constexpr size_t BLOCKS = 400;
    const std::vector<Block> heard = render(song, BLOCKS);
    // Channel 1 alone.
    Engine solo{};
    const std::vector<Block> alone = test::render(solo, song, BLOCKS, 0x3E);

    Engine full{};
    Engine muted{};
    muted.muted = 0x01;
    test::Recorder full_blocks;
    test::Recorder muted_blocks;
    set_block_consumer(test::Recorder::take, &full_blocks);
    engine_start(full, test::image_of(song));
    set_block_consumer(test::Recorder::take, &muted_blocks);
    engine_start(muted, test::image_of(song));
    for (int pass = 0; pass < 200; ++pass) {
        set_block_consumer(test::Recorder::take, &full_blocks);
        engine_render_pass(full);
        set_block_consumer(test::Recorder::take, &muted_blocks);
        engine_render_pass(muted);
        Engine unmasked = muted;
        unmasked.muted = 0;
        std::memcpy(unmasked.block_ring, full.block_ring, sizeof full.block_ring);
        ASSERT_TRUE(unmasked == full) << "pass " << pass;
    }
    muted.muted = 0;
    while (muted_blocks.blocks.size() < BLOCKS && !engine_is_finished(muted)) {
        engine_render_pass(muted);
    }
    set_block_consumer(nullptr, nullptr);
    ASSERT_GT(heard.size(), 250u) << "the song plays on after the mask is cleared";
    ASSERT_EQ(muted_blocks.blocks.size(), heard.size());
    ASSERT_EQ(alone.size(), heard.size());
    bool channel_sounds = false;
    for (size_t b = 0; b < heard.size(); ++b) {
        const bool before = b < 203; // the blocks of the first 200 passes and the lead-in
        for (size_t i = 0; i < BLOCK_SAMPLES; ++i) {
            const auto without = static_cast<int16_t>(heard[b][i] - alone[b][i]);
            ASSERT_EQ(muted_blocks.blocks[b][i], before ? without : heard[b][i]) << b << " " << i;
            channel_sounds = channel_sounds || alone[b][i] != 0;
        }
    }
    EXPECT_TRUE(channel_sounds);
}

TEST_F(Driver, EnvelopeEndStillMixesThatBlock) {
    // Attack at once, decay below sustain, fade ends the voice on the third
    // envelope step; the oscillator still runs in that pass with step 0.
    Bytes song = make_song({{0xEA, 0xFF, 0xFF, 0x7E, 0xFF, 0x7F, 0xFF, 0xBC, 0x00}});
    const std::vector<Block> blocks = render(song, 12);
    EXPECT_FALSE(silent(blocks[4]));
    EXPECT_FALSE(silent(blocks[5]));
    // Third block: phase step 0, level 0 (the floor): 128 equal samples.
    const Block& last = blocks[6];
    for (int16_t s : last) {
        EXPECT_EQ(s, last[0]);
    }
    EXPECT_NE(last[0], 0);
    for (size_t i = 7; i < blocks.size(); ++i) {
        EXPECT_TRUE(silent(blocks[i])) << i;
    }
}

struct HeaderCase {
    Bytes head;
    int played;
    uint32_t first_stream_word_at;
    uint32_t phrase_word_at;
};

TEST_F(SongStart, HeaderLayouts) {
    const HeaderCase cases[] = {
        {{0x00, 0x02}, 2, 2, 6}, {{0x02}, 2, 1, 5}, {{0x09}, 6, 1, 19},
        {{0x00, 0x00}, 0, 2, 2}, {{0x03}, 3, 1, 7},
    };
    for (const HeaderCase& k : cases) {
        SCOPED_TRACE(k.head.size() * 100 + k.head.back());
        Bytes image = k.head;
        image.resize(64, 0);
        // Each channel word points at a distinct position; the phrase word too.
        const int count = k.head.back();
        for (int i = 0; i < count; ++i) {
            image[k.first_stream_word_at + 2 * i] = static_cast<uint8_t>(40 + i);
        }
        image[k.phrase_word_at] = 0x33;
        image[k.phrase_word_at + 1] = 0x01;
        start_sequencer(image);
        for (int i = 0; i < 6; ++i) {
            const ChannelState& c = engine.channels[i];
            if (i < k.played) {
                EXPECT_EQ(voice_record(engine, i), &c);
                EXPECT_EQ(c.state, STATE_IDLE);
                EXPECT_EQ(c.read_ptr, static_cast<uint32_t>(40 + i));
                EXPECT_EQ(c.volume_level, 192 * (127 - 16 * i) + 33792);
                EXPECT_EQ(c.channel_index, i);
                EXPECT_EQ(c.voice_slot, i);
                EXPECT_EQ(c.tick_counter, 1);
                EXPECT_EQ(c.note_length, 1);
                EXPECT_EQ(c.gate_ratio, 41);
                EXPECT_EQ(c.stack_depth, 0);
                EXPECT_EQ(c.phase_step, 0u);
                EXPECT_EQ(c.tick_fn, tick_nothing);
                EXPECT_EQ(c.render_fn, render_square);
                EXPECT_EQ(c.envelope_fn, nullptr);
                EXPECT_EQ(c.lfo_fn, nullptr);
            } else {
                EXPECT_EQ(voice_record(engine, i), nullptr);
                EXPECT_EQ(c.state, STATE_FINISHED);
            }
        }
        EXPECT_EQ(engine.phrase_table, 0x133u);
        EXPECT_EQ(engine.tempo, 1920);
        EXPECT_EQ(engine.tempo_accumulator, 0);
        EXPECT_EQ(engine.active_sum, 1);
    }
}

} // namespace
} // namespace kvt
