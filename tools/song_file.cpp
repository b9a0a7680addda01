/*
 * Reads a file into memory in 64 KiB chunks, after checking its type and size.
 */
#include "tools/song_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace kvt::tool {

bool read_song_file(const std::string& path, std::vector<uint8_t>& image, std::string& error) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        error = "is a directory";
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > LARGEST_SONG_FILE) {
        error = "too large for a song (2 GiB or more)";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    // Earlier failures leave the caller's image untouched; a later read error leaves partial data
    // without the final zero.
    image.clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        image.insert(image.end(), chunk, chunk + got);
    }
    // A zero count from fread means either end of file or an error; only the stream's flag tells
    // them apart, and it must be read before fclose.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = "read error";
        return false;
    }
    image.push_back(0);
    return true;
}

} // namespace kvt::tool
