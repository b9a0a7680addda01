// The disassembler's first half: which bytes of a song the channels can
// reach, as events, and in which mode. It follows every channel stream from
// its start through jumps, repeat calls and phrase calls.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/song_format.h"

namespace kvt::songtools {

// Modes in which a position is read (bit set).
inline constexpr uint8_t READ_NORMAL = 1;
inline constexpr uint8_t READ_PHRASE = 2;

// The header as the format module reads it; valid when the file holds it.
using kvt::read_header;
using kvt::SongHeader;

struct SongFlow {
    std::vector<uint8_t> modes;     // per byte: READ_* bits for event starts
    std::vector<uint8_t> truncated; // per byte: an event starts here but runs past the end
    std::set<uint32_t> targets;     // jump, call, phrase and channel destinations
    int highest_phrase = -1;        // the highest phrase number called
    std::vector<std::string> warnings;
};

SongFlow trace_song(const std::vector<uint8_t>& file, const SongHeader& header);

// "0x1234": how the disassembler's warnings name a position.
std::string hex4(uint32_t v);

} // namespace kvt::songtools
