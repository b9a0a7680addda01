// The channel's loop stack: entries of three words, repeat_count,
// first_offset and second_offset. Every access stays inside the 24 words.
#pragma once

#include "engine/internal.h"

namespace kvt {

// Pushes an entry; second_offset is written only when given. On a full stack
// the channel ends instead, and the result is false.
inline bool loop_push(ChannelState& c, uint16_t repeat_count, uint32_t first_offset,
                      int32_t second_offset = -1) {
    if (c.stack_depth + 3 > LOOP_STACK_WORDS) {
        end_channel(c);
        return false;
    }
    uint16_t* entry = &c.loop_stack[c.stack_depth];
    entry[0] = repeat_count;
    entry[1] = static_cast<uint16_t>(first_offset);
    if (second_offset >= 0) {
        entry[2] = static_cast<uint16_t>(second_offset);
    }
    c.stack_depth = static_cast<uint8_t>(c.stack_depth + 3);
    return true;
}

// The top entry, or null on an empty stack.
inline uint16_t* loop_top(ChannelState& c) {
    return c.stack_depth >= 3 ? &c.loop_stack[c.stack_depth - 3] : nullptr;
}

inline void loop_pop(ChannelState& c) {
    c.stack_depth = static_cast<uint8_t>(c.stack_depth - 3);
}

} // namespace kvt
