// Reading a song file into a song image.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvt::stream {

// Song files of 2 GiB or more are refused, as the player refuses them.
inline constexpr uint64_t LARGEST_SONG_FILE = 0x7FFFFFFF;
// What is said of such a file.
inline constexpr const char* TOO_LARGE_FOR_A_SONG = "too large for a song (2 GiB or more)";

// Why a song file cannot be read.
enum class SongFileError : uint8_t {
    none,
    unreadable, // not there, not readable, no song's kind of file, a read error
    too_large,  // LARGEST_SONG_FILE bytes or more
};

// What can be told of a song file before it is read: that it is there and
// may be read, that it is a regular file or a pipe (a folder, a device or a
// socket holds no song), and that it is not too large. info gets what stat
// says of it. On failure says why in error.
SongFileError check_song_file(const std::string& path, struct stat& info, std::string& error);

// Reads the whole file, a regular file or a pipe, after the checks above,
// and appends the one zero byte that ends every song image. The read stops
// once the file is too long for a song, whatever size it reports. On
// failure says why in error.
SongFileError read_song_file(const std::string& path, std::vector<uint8_t>& image,
                             std::string& error);

// True when both names lead to the same file (device and inode), symbolic
// links followed: an output that would be written over its song.
bool same_file(const std::string& a, const std::string& b);

} // namespace kvt::stream
