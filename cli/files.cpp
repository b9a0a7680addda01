// Reading and writing the files of the song tools.
#include "cli/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kvt::cli {

bool read_text(const std::string& path, std::string& text, std::string& error) {
    // A directory opens as an empty stream; it is no source.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        error = "cannot read: is a directory";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        error = "read error";
        return false;
    }
    text = s.str();
    return true;
}

bool write_file(const std::string& path, const void* data, size_t size, std::string& error) {
    struct stat info {};
    if (path == "-" ||
        (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
        FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            error = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
        bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
        ok = (f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0) && ok;
        if (!ok) {
            error = std::string("cannot write: ") + std::strerror(errno);
        }
        return ok;
    }
    const std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    // An empty song (no_header and no bytes) has no data to hand to fwrite.
    const bool wrote = size == 0 || std::fwrite(data, 1, size, f) == size;
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
        error = std::string("cannot write: ") + std::strerror(errno);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

int write_output(const std::string& path, const void* data, size_t size) {
    std::string error;
    if (!write_file(path, data, size, error)) {
        std::fprintf(stderr, "kvt: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    return 0;
}

} // namespace kvt::cli
