// Checks that the passes of a song's heard loop sound alike, on an engine
// that renders them as the tool plays them.
//
// What "alike" can be tested as: the block phase of the tempo accumulator
// differs from pass to pass, so a pass's ticks fall a block earlier or later
// than the last pass's, and the voices' oscillators and envelopes, which run
// with the blocks, differ by as much. What does not differ is what the
// listener follows: at every tick of a pass the streams have set the same
// notes, instruments, levels, slides, vibrato and tempo as at that tick of
// the pass before (the tick states are equal, tick by tick, while the voices
// render), and at a constant tempo every tick falls within one block of its
// place in the pass before. Where the whole state comes back too, the passes
// are the same sample for sample.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/block_sink.h"
#include "engine/engine.h"
#include "stream/stream.h"

namespace kvt::testing {

struct TickRecord {
    uint64_t block = 0; // the first block that sounds the tick
    Engine state{};     // the tick state, the block-paced fields left out
    Engine whole{};     // the whole engine after the tick's call
};

// Renders the song up to its tick `ticks` and records every tick, and the
// samples.
inline std::vector<TickRecord> render_ticks(const std::vector<uint8_t>& image, uint64_t ticks,
                                            std::vector<int16_t>& samples) {
    std::vector<TickRecord> records;
    records.reserve(static_cast<size_t>(ticks));
    samples.clear();
    set_block_consumer(
        [](void* context, const int16_t* block, uint32_t bytes) {
            auto& out = *static_cast<std::vector<int16_t>*>(context);
            out.insert(out.end(), block, block + bytes / 2);
        },
        &samples);
    auto engine = std::make_unique<Engine>();
    engine_start(*engine, SongImage{image.data(), image.size()});
    for (uint64_t call = 1; records.size() < ticks && !engine_is_finished(*engine); ++call) {
        const bool ticks_now = static_cast<int16_t>(engine->tempo_accumulator - engine->tempo) < 0;
        engine_render_pass(*engine);
        if (ticks_now) {
            TickRecord& r = records.emplace_back();
            r.block = call + 3;
            r.whole = *engine;
            r.state = *engine;
            stream::forget_block_state(r.state);
        }
    }
    // The samples of the last tick's blocks.
    for (int i = 0; i < 4 && !engine_is_finished(*engine); ++i) {
        engine_render_pass(*engine);
    }
    set_block_consumer(nullptr, nullptr);
    return records;
}

// Whether two engines render the same samples from here on: equal but for
// the ring's old contents and place.
inline bool same_sound_ahead(Engine a, Engine b) {
    for (Engine* e : {&a, &b}) {
        std::fill(&e->block_ring[0][0], &e->block_ring[0][0] + ptrdiff_t{4} * BLOCK_SAMPLES,
                  int16_t{0});
        e->ring_current = 0;
        e->ring_target = 0;
    }
    return a == b;
}

// Checks passes 1 to `passes` of the heard loop against each other; answers
// how many passes were compared sample for sample.
inline int expect_passes_alike(const std::vector<uint8_t>& image, int passes = 2) {
    int exact = 0;
    const stream::SongTiming t = stream::time_song(image, 10ull * 60 * 44100 / 128);
    EXPECT_EQ(t.ending, stream::SongEnding::loops);
    EXPECT_GT(t.loop_ticks, 0u);
    if (t.ending != stream::SongEnding::loops || t.loop_ticks == 0) {
        return exact;
    }
    const uint64_t s = t.loop_start_tick;
    const uint64_t l = t.loop_ticks;
    std::vector<int16_t> samples;
    const std::vector<TickRecord> ticks =
        render_ticks(image, s + static_cast<uint64_t>(passes) * l, samples);
    EXPECT_EQ(ticks.size(), s + static_cast<uint64_t>(passes) * l);
    if (ticks.size() != s + static_cast<uint64_t>(passes) * l) {
        return exact;
    }
    const auto at = [&ticks](uint64_t tick) -> const TickRecord& {
        return ticks[static_cast<size_t>(tick - 1)];
    };
    EXPECT_EQ(at(s).block, t.loop_start_block);
    EXPECT_EQ(at(s + l).block - at(s).block, t.loop_blocks);
    if (s > 1) {
        EXPECT_FALSE(at(s - 1).state == at(s - 1 + l).state) << "the loop starts earlier";
    }
    bool constant_tempo = true;
    for (size_t k = 1; k < ticks.size(); ++k) {
        constant_tempo = constant_tempo && ticks[k].state.tempo == ticks[0].state.tempo;
    }
    for (int p = 1; p < passes; ++p) {
        const uint64_t begin = s + static_cast<uint64_t>(p) * l;
        for (uint64_t i = 0; i < l; ++i) {
            if (!(at(s + i).state == at(begin + i).state)) {
                ADD_FAILURE() << "pass " << p + 1 << " tick " << i << ": other events";
                return exact;
            }
            if (constant_tempo) {
                const auto earlier =
                    static_cast<int64_t>(at(begin - l + i).block - at(begin - l).block);
                const auto later = static_cast<int64_t>(at(begin + i).block - at(begin).block);
                if (std::llabs(later - earlier) > 1) {
                    ADD_FAILURE() << "pass " << p + 1 << " tick " << i << ": " << later - earlier
                                  << " blocks off";
                    return exact;
                }
            }
        }
        // Where the whole state comes back as well, voices included, the
        // pass sounds as the one before to the sample.
        if (same_sound_ahead(at(begin - l).whole, at(begin).whole)) {
            ++exact;
            const auto n = static_cast<size_t>(t.loop_blocks * BLOCK_SAMPLES);
            const auto first = static_cast<size_t>(at(begin - l).block * BLOCK_SAMPLES);
            const auto second = static_cast<size_t>(at(begin).block * BLOCK_SAMPLES);
            EXPECT_LE(second + n, samples.size());
            if (second + n > samples.size()) {
                return exact;
            }
            EXPECT_TRUE(std::equal(samples.begin() + static_cast<long>(first),
                                   samples.begin() + static_cast<long>(first + n),
                                   samples.begin() + static_cast<long>(second)))
                << "pass " << p + 1;
        }
    }
    return exact;
}

} // namespace kvt::testing
