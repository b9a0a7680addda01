// A whole file as a string of its bytes, "" when it cannot be read: the
// tests compare sample files, songs and generated texts with it; and raw
// 16-bit samples read from such bytes, and what follows a cut in them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kvt::test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<int16_t> samples_of(const std::string& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * 2),
              reinterpret_cast<char*>(samples.data()));
    return samples;
}

// The samples of a song after its first `--seconds CUT`, as a seek to CUT
// must give them (none when the song is not so long).
inline std::vector<int16_t> after(const std::vector<int16_t>& song, size_t cut) {
    return cut >= song.size()
               ? std::vector<int16_t>{}
               : std::vector<int16_t>(song.begin() + static_cast<std::ptrdiff_t>(cut), song.end());
}

} // namespace kvt::test
