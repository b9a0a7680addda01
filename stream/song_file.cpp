#include "stream/song_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvt::stream {

namespace {

// Why a file of this type holds no song ("is a directory", "is a device, not
// a song file"); null for a regular file and for a pipe, which are read.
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

} // namespace

SongFileError check_song_file(const std::string& path, struct stat& info, std::string& error) {
    if (stat(path.c_str(), &info) != 0 || access(path.c_str(), R_OK) != 0) {
        error = std::strerror(errno);
        return SongFileError::unreadable;
    }
    if (const char* why = not_a_song_file(info.st_mode)) {
        error = why;
        return SongFileError::unreadable;
    }
    if (static_cast<uint64_t>(info.st_size) > LARGEST_SONG_FILE) {
        error = TOO_LARGE_FOR_A_SONG;
        return SongFileError::too_large;
    }
    return SongFileError::none;
}

SongFileError read_song_file(const std::string& path, std::vector<uint8_t>& image,
                             std::string& error) {
    struct stat info {};
    if (const SongFileError checked = check_song_file(path, info, error);
        checked != SongFileError::none) {
        return checked;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return SongFileError::unreadable;
    }
    image.clear();
    image.reserve(static_cast<size_t>(info.st_size) + 1);
    uint8_t chunk[65536];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        if (image.size() + static_cast<size_t>(got) > LARGEST_SONG_FILE) {
            ::close(fd);
            error = TOO_LARGE_FOR_A_SONG;
            return SongFileError::too_large;
        }
        image.insert(image.end(), chunk, chunk + got);
    }
    ::close(fd);
    if (got < 0) {
        error = "read error";
        return SongFileError::unreadable;
    }
    image.push_back(0);
    return SongFileError::none;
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
