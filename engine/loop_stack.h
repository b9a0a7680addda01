// The channel's loop stack: entries of three words, REPEAT_COUNT,
// FIRST_OFFSET and SECOND_OFFSET (synth/channel.h). Every access stays
// inside the LOOP_STACK_WORDS words.
#pragma once

#include "engine/internal.h"

namespace kvt {

// Pushes an entry; its second offset is written only when given. On a full stack
// the channel ends instead, and the result is false.
inline bool loop_push(ChannelState& c, uint16_t repeat_count, uint32_t first_offset,
                      int32_t second_offset = -1) {
    if (c.stack_depth + LOOP_ENTRY_WORDS > LOOP_STACK_WORDS) {
        end_channel(c);
        return false;
    }
    uint16_t* entry = &c.loop_stack[c.stack_depth];
    entry[REPEAT_COUNT] = repeat_count;
    entry[FIRST_OFFSET] = static_cast<uint16_t>(first_offset);
    if (second_offset >= 0) {
        entry[SECOND_OFFSET] = static_cast<uint16_t>(second_offset);
    }
    c.stack_depth = static_cast<uint8_t>(c.stack_depth + LOOP_ENTRY_WORDS);
    return true;
}

// The top entry, or null on an empty stack.
inline uint16_t* loop_top(ChannelState& c) {
    return c.stack_depth >= LOOP_ENTRY_WORDS ? &c.loop_stack[c.stack_depth - LOOP_ENTRY_WORDS]
                                             : nullptr;
}

inline void loop_pop(ChannelState& c) {
    c.stack_depth = static_cast<uint8_t>(c.stack_depth - LOOP_ENTRY_WORDS);
}

} // namespace kvt
