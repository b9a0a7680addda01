// The disassembler's first half: which bytes of a song the channels can
// reach, as events, and in which mode. It follows every channel stream from
// its start through jumps, repeat calls and phrase calls.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kvt::songtools {

// Modes in which a position is read (bit set).
inline constexpr uint8_t READ_NORMAL = 1;
inline constexpr uint8_t READ_PHRASE = 2;

struct SongHeader {
    bool valid = false; // the file is long enough for its header
    bool prefix = false;
    int count = 0;
    uint32_t body_start = 0; // first byte after the header
    std::vector<uint32_t> channels;
    uint32_t phrase_table = 0;
    uint32_t reserved[2] = {0, 0};
};

SongHeader read_header(const std::vector<uint8_t>& file);

struct SongFlow {
    std::vector<uint8_t> modes;     // per byte: READ_* bits for event starts
    std::vector<uint8_t> truncated; // per byte: an event starts here but runs past the end
    std::set<uint32_t> targets;     // jump, call, phrase and channel destinations
    int highest_phrase = -1;        // the highest phrase number called
    std::vector<std::string> warnings;
};

SongFlow trace_song(const std::vector<uint8_t>& file, const SongHeader& header);

} // namespace kvt::songtools
