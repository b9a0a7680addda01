// send_block for programs that consume the engine's blocks in process.
#include "engine/block_sink.h"

#include "engine/engine.h"

namespace kvt {

namespace {

BlockConsumer current_consumer = nullptr;
void* current_context = nullptr;

} // namespace

void set_block_consumer(BlockConsumer consumer, void* context) {
    current_consumer = consumer;
    current_context = context;
}

void send_block(const void* block, uint32_t byte_count) {
    if (current_consumer != nullptr) {
        current_consumer(current_context, static_cast<const int16_t*>(block), byte_count);
    }
}

} // namespace kvt
