// An in-process consumer for the engine's blocks. Programs that drive
// engines themselves (the tool's in-process path, the tests, the benchmark)
// link kvt_block_sink, which defines send_block() and forwards every block,
// in order, to the consumer set here for the calling thread. The player
// program links its own send_block() instead.
#pragma once

#include <cstdint>

namespace kvt {

using BlockConsumer = void (*)(void* context, const int16_t* block, uint32_t byte_count);

// Sets the consumer that receives the blocks of the engine calls this thread
// makes; null drops them. Each thread has its own, null at its start.
void set_block_consumer(BlockConsumer consumer, void* context);

} // namespace kvt
