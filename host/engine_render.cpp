/*
 * Plays a song image on the calling thread by running render passes while the engine pushes its
 * blocks into take_block, which forwards them to the caller's sink. Both sides share one Pass
 * record on the stack, so the consumer is set before the engine starts and cleared before that
 * record goes away.
 */
#include "host/engine_render.h"

#include "engine/block_sink.h"
#include "engine/engine.h"

namespace kvt::host {

namespace {

struct Pass {
    BlockSink sink;
    void* context;
    uint64_t max_blocks;
    uint64_t blocks;
    bool stopped;
};

void take_block(void* context, const int16_t* block, uint32_t byte_count) {
    Pass& pass = *static_cast<Pass*>(context);
    // Blocks arriving later in the same pass are dropped uncounted.
    if (pass.stopped || pass.blocks >= pass.max_blocks) {
        pass.stopped = true;
        return;
    }
    ++pass.blocks;
    if (!pass.sink(pass.context, block, byte_count / 2)) {
        pass.stopped = true;
    }
}

} // namespace

RenderResult render_in_process(const std::vector<uint8_t>& image, uint64_t max_blocks,
                               BlockSink sink, void* context) {
    Pass pass{sink, context, max_blocks, 0, max_blocks == 0};
    set_block_consumer(take_block, &pass);
    Engine engine{};
    engine_start(engine, SongImage{image.data(), image.size()});
    while (!pass.stopped && pass.blocks < max_blocks && !engine_is_finished(engine)) {
        engine_render_pass(engine);
    }
    RenderResult result{pass.blocks, engine_is_finished(engine)};
    set_block_consumer(nullptr, nullptr);
    return result;
}

} // namespace kvt::host
