// What the parts of the engine share among themselves (and with the
// engine's own tests): the sequencer's routines and the command set. Not
// part of the engine's interface, which is engine/engine.h.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace kvt {

// Bound on the events one channel reads in one tick. A real stream reads a
// few dozen at most; a stream that never reaches a note, a rest or its end
// hits the bound and ends. It keeps the worst tick (six channels at the bound)
// far cheaper than a block.
inline constexpr uint32_t EVENT_LIMIT = 4096;

// Song start. record is channel slot's own record, or null.
void set_voice_slot(Engine& engine, ChannelState* record, int slot);

// Sequencer.
void note_on(ChannelState& channel, int32_t note);
void tick_nothing(ChannelState& channel);
// Ends the channel as an end event at the outermost level does.
void end_channel(ChannelState& channel);

// Command set: entry b - 0xE0 runs command byte b on a channel of the
// engine; command_formats in engine/song_format.h says what operands each
// one reads.
using CommandFn = void (*)(Engine& engine, ChannelState& channel);
extern const CommandFn command_table[32];

} // namespace kvt
