// A whole file as a string of its bytes, "" when it cannot be read: the
// tests compare sample files, songs and generated texts with it.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace kvt::test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace kvt::test
