// An in-process consumer for the engine's blocks. Programs that drive the
// engine themselves (the tool's in-process path, the tests, the benchmark)
// link kvt_block_sink, which defines send_block() and forwards every block,
// in order, to the consumer set here. The player program links its own
// send_block() instead.
#pragma once

#include <cstdint>

namespace kvt {

using BlockConsumer = void (*)(void* context, const int16_t* block, uint32_t byte_count);

// Sets the consumer that receives each block; null drops the blocks.
void set_block_consumer(BlockConsumer consumer, void* context);

} // namespace kvt
