// Reading a song file into a song image.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvt::stream {

// Song files of 2 GiB or more are refused, as the player refuses them.
inline constexpr uint64_t LARGEST_SONG_FILE = 0x7FFFFFFF;

// Why a file of this type holds no song ("is a directory", "is a device, not
// a song file"); null for a regular file and for a pipe, which are read.
const char* not_a_song_file(mode_t mode);

// Reads the whole file, a regular file or a pipe, and appends the one zero
// byte that ends every song image. The read stops once the file is too long
// for a song, whatever size it reports. On failure returns false and puts
// the reason in error.
bool read_song_file(const std::string& path, std::vector<uint8_t>& image, std::string& error);

// True when both names lead to the same file (device and inode), symbolic
// links followed: an output that would be written over its song.
bool same_file(const std::string& a, const std::string& b);

} // namespace kvt::stream
