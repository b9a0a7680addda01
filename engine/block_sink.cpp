// send_block for programs that consume the engine's blocks in process.
#include "engine/block_sink.h"

#include "engine/engine.h"

namespace kvt {

namespace {

struct Consumer {
    BlockConsumer consumer = nullptr;
    void* context = nullptr;
};

thread_local Consumer current;

} // namespace

void set_block_consumer(BlockConsumer consumer, void* context) {
    current = Consumer{consumer, context};
}

void send_block(const void* block, uint32_t byte_count) {
    if (current.consumer != nullptr) {
        current.consumer(current.context, static_cast<const int16_t*>(block), byte_count);
    }
}

} // namespace kvt
