// The disassembler: turns a song file back into song source that the
// assembler turns into the same bytes, whatever the file holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvt::songtools {

struct DumpOptions {
    std::string file_name;     // shown in the opening comment
    int ticks_per_quarter = 0; // above 0: lengths as musical values where exact
};

struct DumpResult {
    std::string source;
    // Unreachable bytes, events that cannot be written as source, offsets
    // that lead outside the song; one line each.
    std::vector<std::string> warnings;
};

// file: the song file's bytes (without the zero byte of the song image).
DumpResult dump_song(const std::vector<uint8_t>& file, const DumpOptions& options);

} // namespace kvt::songtools
