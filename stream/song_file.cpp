/*
 * Loads a song file into memory with a zero byte after it, and tells whether two paths lead to one
 * file. read_song_file refuses by type and reported size before it opens the file, then counts the
 * bytes as they arrive, because a pipe's size is not known beforehand. After a failure image may
 * be unchanged or hold part of the file, so only the return value tells whether it is usable.
 */
#include "stream/song_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvt::stream {

namespace {

const char* const too_large = "too large for a song (2 GiB or more)";

} // namespace

const char* not_a_song_file(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "is a directory";
    }
    // A device is never a song: it may never end (/dev/zero), wait for
    // typing (a terminal) or be a whole disk.
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "is a device, not a song file";
    }
    if (S_ISSOCK(mode)) {
        return "is a socket, not a song file";
    }
    return nullptr;
}

bool read_song_file(const std::string& path, std::vector<uint8_t>& image, std::string& error) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (const char* why = not_a_song_file(info.st_mode)) {
        error = why;
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > LARGEST_SONG_FILE) {
        error = too_large;
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    image.clear();
    // One more than the reported size, so that the closing zero byte needs no reallocation.
    image.reserve(static_cast<size_t>(info.st_size) + 1);
    uint8_t chunk[65536];
    ssize_t got = 0;
    // Zero means the end of the file. An interrupted read is tried again; any other error leaves
    // got negative for the test after the close.
    while ((got = read(fd, chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        // Tested before the insert, so a file of exactly LARGEST_SONG_FILE bytes still passes.
        if (image.size() + static_cast<size_t>(got) > LARGEST_SONG_FILE) {
            ::close(fd);
            error = too_large;
            return false;
        }
        image.insert(image.end(), chunk, chunk + got);
    }
    ::close(fd);
    if (got < 0) {
        error = "read error";
        return false;
    }
    image.push_back(0);
    return true;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    // Inode numbers are unique only within one device, so both must match. A path that cannot be
    // examined, such as an output not yet created, gives false.
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace kvt::stream
