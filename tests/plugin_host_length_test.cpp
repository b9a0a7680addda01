// How long the host plays a song and how it fades a song that never ends:
// the plan from the song's timing and the options, and the shaper that cuts
// and fades the stream of blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <vector>

#include "stream/stream.h"

namespace kvt::stream {

namespace {

// Positions in a SongTiming count blocks, while a plan's limit and fade count samples; these tests
// convert at 128 samples a block.
SongTiming ends_after(uint64_t blocks) {
    SongTiming t;
    t.ending = SongEnding::ends;
    t.end_blocks = blocks;
    return t;
}

// The first `start` blocks play once and the `length` blocks after them are one pass of the loop,
// so the expected plan length is (start + passes x length) x 128 samples plus the fade.
SongTiming loops(uint64_t start, uint64_t length) {
    SongTiming t;
    t.ending = SongEnding::loops;
    t.loop_start_block = start;
    t.loop_blocks = length;
    return t;
}

// With untouched options, loops(10, 50) gives 10 + 2 x 50 = 110 blocks, or 14080 samples, and the
// five-second fade comes on top. Three loops give 160 x 128 + 1000 = 21480. An exact length
// overrides both kinds of timing and drops the fade; 640 samples is 5 blocks, so that cut falls
// even before the loop starts at block 10. Only the undecided timing expects a held fade, because
// such a song may still end by itself.
TEST(LengthPlan, FromTimingAndOptions) {
    LengthOptions defaults;
    LengthOptions three_loops;
    three_loops.loops = 3;
    three_loops.fade_samples = 1000;
    LengthOptions exact;
    exact.exact = true;
    exact.exact_samples = 640;
    LengthOptions forever;
    forever.forever = true;
    const uint64_t fade = uint64_t{5} * SAMPLE_RATE;
    const struct {
        const char* what;
        SongTiming timing;
        LengthOptions options;
        uint64_t limit;
        uint64_t fade;
        bool hold;
    } cases[] = {
        {"a song that ends plays to its end, unfaded", ends_after(100), defaults, UNLIMITED, 0,
         false},
        {"a loop twice, then the fade", loops(10, 50), defaults, uint64_t{10 + 2 * 50} * 128 + fade,
         fade, false},
        {"three loops and a short fade", loops(10, 50), three_loops, (10 + 3 * 50) * 128 + 1000,
         1000, false},
        {"an exact length cuts a looping song", loops(10, 50), exact, 640, 0, false},
        {"an exact length cuts an ending song", ends_after(100), exact, 640, 0, false},
        {"forever", loops(10, 50), forever, UNLIMITED, 0, false},
        {"undecided: the fixed length, held fade", SongTiming{}, defaults, UNDECIDED_LENGTH_SAMPLES,
         fade, true},
    };
    for (const auto& c : cases) {
        const LengthPlan plan = plan_length(c.timing, c.options);
        EXPECT_EQ(plan.limit_samples, c.limit) << c.what;
        EXPECT_EQ(plan.fade_samples, c.fade) << c.what;
        EXPECT_EQ(plan.hold_fade, c.hold) << c.what;
    }
}

// Feeds blocks of a constant sample value until the shaper is done or the
// song "ends" after end_blocks blocks.
std::vector<int16_t> shape(const LengthPlan& plan, uint64_t end_blocks, int16_t value) {
    // A caller that wants the limit to stop the stream passes an end_blocks far beyond it: 1000
    // blocks are 128000 samples.
    LengthShaper shaper(plan);
    std::vector<int16_t> out;
    const std::vector<int16_t> block(128, value);
    for (uint64_t b = 0; !shaper.done(); ++b) {
        // Checked before the push, so exactly end_blocks blocks go in. If the limit comes first,
        // the loop ends through done() and song_ended is not called.
        if (b == end_blocks) {
            shaper.song_ended(out);
            break;
        }
        shaper.push(block.data(), 128, out);
    }
    return out;
}

TEST(LengthShaper, CutsAtTheLimitWithinABlock) {
    LengthPlan plan;
    // 300 is 2 x 128 + 44, so the third block must be cut after 44 samples.
    plan.limit_samples = 300;
    const std::vector<int16_t> out = shape(plan, 1000, 77);
    ASSERT_EQ(out.size(), 300u);
    for (int16_t s : out) {
        ASSERT_EQ(s, 77);
    }
}

TEST(LengthShaper, FadesLinearlyToSilence) {
    LengthPlan plan;
    // The limit is 10 blocks and the fade covers the last 512 samples, so it starts at 1280 - 512
    // = 768.
    plan.limit_samples = 1280;
    plan.fade_samples = 512;
    const std::vector<int16_t> out = shape(plan, 1000, -20000);
    ASSERT_EQ(out.size(), 1280u);
    for (size_t i = 0; i < 768; ++i) {
        ASSERT_EQ(out[i], -20000) << i;
    }
    // left samples before the limit: level x left / fade, toward zero.
    for (size_t i = 768; i < 1280; ++i) {
        // Signed on purpose: multiplied by an unsigned count, the negative level would wrap.
        const int64_t left = static_cast<int64_t>(1280 - i);
        ASSERT_EQ(out[i], static_cast<int16_t>(-20000 * left / 512)) << i;
    }
    // The first faded sample has 512 left and keeps the full level. The last has 1 left: -20000 /
    // 512 is -39.06, which becomes -39, where rounding down would give -40.
    EXPECT_EQ(out[768], -20000);
    EXPECT_EQ(out[1279], static_cast<int16_t>(-20000 / 512));
}

TEST(LengthShaper, HeldFadeIsAppliedWhenTheLimitIsReached) {
    LengthPlan plan;
    plan.limit_samples = 1280;
    plan.fade_samples = 512;
    LengthPlan held = plan;
    held.hold_fade = true;
    EXPECT_EQ(shape(held, 1000, 1234), shape(plan, 1000, 1234));
}

TEST(LengthShaper, ASongThatEndsInsideAHeldFadeIsNotFaded) {
    LengthPlan plan;
    plan.limit_samples = 1280;
    plan.fade_samples = 512;
    plan.hold_fade = true;
    // The fade range starts at 768, so 256 samples lie inside it when the song ends, and they must
    // come out at full level.
    const std::vector<int16_t> out = shape(plan, 8, 999); // ends after 1024 samples
    ASSERT_EQ(out.size(), 1024u);
    for (int16_t s : out) {
        ASSERT_EQ(s, 999);
    }
}

// Every sample keeps its place and its own fade factor, whatever the sizes
// of the pieces the stream comes in: checked against the rule, sample by
// sample, on a stream whose samples all differ.
TEST(LengthShaper, EachSampleIsCutAndFadedInItsPlace) {
    std::vector<int16_t> stream(2000);
    for (size_t i = 0; i < stream.size(); ++i) {
        // The factor 37 is odd, so no two of the 2000 samples share a value, even where the cast
        // wraps; a shifted or repeated sample shows up.
        stream[i] = static_cast<int16_t>(i * 37 - 30000);
    }
    // The first seven pieces add up to 753 samples. The piece of 1000 then spans both the fade's
    // start at 800 and the limit at 1500, so one push must copy, fade and cut.
    const uint32_t pieces[] = {128, 1, 127, 300, 5, 128, 64, 1000, 128, 128};
    for (const bool hold : {false, true}) {
        LengthPlan plan;
        plan.limit_samples = 1500;
        plan.fade_samples = 700;
        plan.hold_fade = hold;
        LengthShaper shaper(plan);
        std::vector<int16_t> out;
        size_t at = 0;
        for (size_t p = 0; !shaper.done(); p = (p + 1) % std::size(pieces)) {
            const uint32_t n = std::min<uint32_t>(pieces[p], static_cast<uint32_t>(2000 - at));
            shaper.push(stream.data() + at, n, out);
            at += n;
        }
        ASSERT_EQ(out.size(), 1500u) << hold;
        for (size_t i = 0; i < out.size(); ++i) {
            const int64_t left = static_cast<int64_t>(1500 - i);
            // At i = 1150, for example, 350 samples are left, half of 700, so 12550 becomes 6275.
            const int16_t want =
                i < 800 ? stream[i] : static_cast<int16_t>(int64_t{stream[i]} * left / 700);
            ASSERT_EQ(out[i], want) << "sample " << i << (hold ? ", held" : "");
        }
    }
}

TEST(LengthShaper, NothingAtAZeroLimit) {
    LengthPlan plan;
    plan.limit_samples = 0;
    LengthShaper shaper(plan);
    EXPECT_TRUE(shaper.done());
    std::vector<int16_t> out;
    const std::vector<int16_t> block(128, 5);
    // Pushed directly because shape() would not push at all here: its loop stops as soon as done()
    // is true.
    shaper.push(block.data(), 128, out);
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace kvt::stream
