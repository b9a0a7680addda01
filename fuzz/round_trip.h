// The round trip that the assembler and disassembler targets check: a song's
// bytes, listed by the disassembler at a ticks-per-quarter setting (0: plain
// tick counts), must assemble back into exactly those bytes. A broken trip
// prints the listing and aborts, so that the fuzzer keeps the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "songtools/songtools.h"

namespace kvt::fuzz {

[[noreturn]] inline void round_trip_broken(const char* what, int tpq, const std::string& source) {
    std::fprintf(stderr, "invariant broken at tpq %d: %s\n--- dump:\n%s\n", tpq, what,
                 source.c_str());
    std::abort();
}

inline void check_round_trip(const std::vector<uint8_t>& bytes, int tpq) {
    kvt::songtools::DumpOptions options;
    options.file_name = "fuzz.kvt";
    options.ticks_per_quarter = tpq;
    const kvt::songtools::DumpResult dump = kvt::songtools::dump_song(bytes, options);
    const kvt::songtools::AssembleResult song = kvt::songtools::assemble_song(dump.source);
    if (!song.ok) {
        round_trip_broken("the dump does not assemble", tpq, dump.source);
    }
    if (song.song != bytes) {
        round_trip_broken("the dump assembles into other bytes", tpq, dump.source);
    }
}

} // namespace kvt::fuzz
