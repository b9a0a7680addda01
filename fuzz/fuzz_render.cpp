// Plays arbitrary bytes as a song image and renders a bounded number of
// blocks. Besides what the sanitizers see, it checks the invariants that a
// malformed song must never break: the lead-in and one block per pass, whole
// blocks only, nothing after the end, loop stacks inside their 24 words, and
// every sounding sampled voice positioned inside its data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/block_sink.h"
#include "engine/engine.h"
#include "synth/synth.h"

namespace {

// About 7.4 seconds of audio: enough for many ticks at any tempo, small
// enough that a song that never ends costs some 50 ms under the sanitizers.
// KVT_FUZZ_BLOCKS overrides it, for campaigns that trade length for speed.
uint32_t max_blocks = 2560;

struct Counter {
    uint32_t blocks = 0;
    uint32_t checksum = 0;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void take_block(void* context, const int16_t* block, uint32_t byte_count) {
    auto& counter = *static_cast<Counter*>(context);
    if (byte_count != kvt::BLOCK_BYTES) {
        fail("a block of other than 256 bytes");
    }
    ++counter.blocks;
    // Reading every sample makes an uninitialised or misplaced block visible.
    for (int i = 0; i < kvt::BLOCK_SAMPLES; ++i) {
        counter.checksum = counter.checksum * 31u + static_cast<uint16_t>(block[i]);
    }
}

void check_channels(kvt::Engine& engine) {
    for (int i = 0; i < kvt::CHANNEL_COUNT; ++i) {
        const kvt::ChannelState& c = engine.channels[i];
        if (c.stack_depth > kvt::LOOP_STACK_WORDS || c.stack_depth % 3 != 0) {
            fail("loop stack depth outside its 8 entries");
        }
        if (c.state > kvt::STATE_SOUNDING) {
            fail("channel state other than 0, 1 or 2");
        }
        const kvt::ChannelState* slot = kvt::voice_record(engine, i);
        if (slot != nullptr && slot != &engine.channels[i]) {
            fail("voice table slot holding another channel");
        }
        if (slot != nullptr && c.phase_step != 0 && c.sample_data != nullptr &&
            c.phase >= c.sample_end) {
            fail("sounding sampled voice positioned past its data");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* blocks = std::getenv("KVT_FUZZ_BLOCKS")) {
        const unsigned long n = std::strtoul(blocks, nullptr, 10);
        if (n >= 4 && n <= 1000000) {
            max_blocks = static_cast<uint32_t>(n);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The image is the file bytes and one zero byte, allocated to the exact
    // size so that AddressSanitizer sees any read past it.
    const size_t image_size = size + 1;
    std::unique_ptr<uint8_t[]> image(new uint8_t[image_size]);
    for (size_t i = 0; i < size; ++i) {
        image[i] = data[i];
    }
    image[size] = 0;

    Counter counter;
    kvt::set_block_consumer(take_block, &counter);
    kvt::Engine engine{};
    kvt::engine_start(engine, kvt::SongImage{image.get(), image_size});
    if (counter.blocks != 1) {
        fail("engine_start handed over other than one block");
    }
    check_channels(engine);

    uint32_t passes = 0;
    while (!kvt::engine_is_finished(engine) && counter.blocks < max_blocks) {
        const uint32_t before = counter.blocks;
        kvt::engine_render_pass(engine);
        ++passes;
        const uint32_t expected = passes == 1 ? 3u : 1u;
        if (counter.blocks - before != expected) {
            fail("a render pass handed over the wrong number of blocks");
        }
        check_channels(engine);
    }
    if (kvt::engine_is_finished(engine)) {
        const uint32_t before = counter.blocks;
        kvt::engine_render_pass(engine);
        if (counter.blocks != before || !kvt::engine_is_finished(engine)) {
            fail("a finished engine rendered again");
        }
    }
    kvt::set_block_consumer(nullptr, nullptr);
    return 0;
}
