// Small helpers for the engine and synthesizer tests: building song images
// from channel streams, running an engine into a list of blocks, and a
// fixture whose engine the tests start and look into.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "engine/block_sink.h"
#include "engine/internal.h"
#include "synth/synth.h"

namespace kvt::test {

using Bytes = std::vector<uint8_t>;

// Size of the header of a song with `count` channel words and no prefix.
inline uint32_t header_size(uint32_t count) {
    return 1 + 2 * count + 6;
}

// A song whose channels' streams follow the header one after another, and
// whose phrase table (if any phrases are given) and phrases follow them.
// Returns the image: the file bytes and the appended zero byte.
inline Bytes make_song(const std::vector<Bytes>& streams, const std::vector<Bytes>& phrases = {}) {
    const uint32_t count = static_cast<uint32_t>(streams.size());
    Bytes out(header_size(count), 0);
    out[0] = static_cast<uint8_t>(count);
    auto put_word = [&](uint32_t at, uint32_t value) {
        out[at] = static_cast<uint8_t>(value & 0xFF);
        out[at + 1] = static_cast<uint8_t>(value >> 8);
    };
    for (uint32_t i = 0; i < count; ++i) {
        put_word(1 + 2 * i, static_cast<uint32_t>(out.size()));
        out.insert(out.end(), streams[i].begin(), streams[i].end());
    }
    if (!phrases.empty()) {
        const uint32_t table = static_cast<uint32_t>(out.size());
        put_word(1 + 2 * count, table);
        out.resize(out.size() + 2 * phrases.size(), 0);
        for (size_t n = 0; n < phrases.size(); ++n) {
            put_word(table + 2 * static_cast<uint32_t>(n), static_cast<uint32_t>(out.size()));
            out.insert(out.end(), phrases[n].begin(), phrases[n].end());
        }
    }
    out.push_back(0);
    return out;
}

// Position of channel i's stream in an image made by make_song.
inline uint32_t stream_start(const Bytes& image, uint32_t i) {
    return image[1 + 2 * i] | image[2 + 2 * i] << 8;
}

inline SongImage image_of(const Bytes& image) {
    return SongImage{image.data(), image.size()};
}

using Block = std::vector<int16_t>;

struct Recorder {
    std::vector<Block> blocks;
    static void take(void* context, const int16_t* block, uint32_t byte_count) {
        static_cast<Recorder*>(context)->blocks.emplace_back(block, block + byte_count / 2);
    }
};

// Renders the song from a fresh engine, which is left in `engine`, until it
// reports finished or max_blocks blocks have been handed over; the channels
// of `muted` (bit 0 channel 1) are left out of the mix.
inline std::vector<Block> render(Engine& engine, const Bytes& image, size_t max_blocks,
                                 uint8_t muted = 0) {
    Recorder recorder;
    set_block_consumer(Recorder::take, &recorder);
    engine = Engine{};
    engine.muted = muted;
    engine_start(engine, image_of(image));
    while (!engine_is_finished(engine) && recorder.blocks.size() < max_blocks) {
        engine_render_pass(engine);
    }
    set_block_consumer(nullptr, nullptr);
    return recorder.blocks;
}

inline bool silent(const Block& block) {
    for (int16_t s : block) {
        if (s != 0) {
            return false;
        }
    }
    return true;
}

// A zero-filled channel record.
inline ChannelState fresh_channel() {
    ChannelState c{};
    return c;
}

// An engine of the test's own, which the helpers start and the test looks
// into.
class EngineTest : public ::testing::Test {
  protected:
    // A fresh engine with the song started but no block rendered: for
    // driving sequencer_tick() by hand. The engine plays the fixture's copy
    // of the image, which stays until the next start.
    void start_sequencer(const Bytes& image) {
        image_ = image;
        engine = Engine{};
        song_start(engine, image_of(image_));
    }

    // test::render into the fixture's engine.
    std::vector<Block> render(const Bytes& image, size_t max_blocks) {
        return test::render(engine, image, max_blocks);
    }

    Engine engine{};

  private:
    Bytes image_;
};

} // namespace kvt::test
