// What the tool says of a song: times as kvt prints them, and the report of
// kvt info.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/song_analysis.h"

namespace kvt::stream {

// "m:ss.mmm" of a number of blocks.
std::string format_block_time(uint64_t blocks);
// The report that kvt info prints.
std::string format_song_info(const std::string& name, size_t file_size, const SongInfo& info);

} // namespace kvt::stream
