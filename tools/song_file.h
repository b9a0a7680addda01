// Reading a song file into a song image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvt::tool {

// Song files of 2 GiB or more are refused, as the player refuses them.
inline constexpr uint64_t LARGEST_SONG_FILE = 0x7FFFFFFF;

// Reads the whole file and appends the one zero byte that ends every song
// image. On failure returns false and puts the reason in error.
bool read_song_file(const std::string& path, std::vector<uint8_t>& image, std::string& error);

} // namespace kvt::tool
