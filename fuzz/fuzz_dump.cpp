// Disassembles arbitrary bytes as a song file. Whatever the bytes, the
// listing must assemble back into the same bytes, with and without musical
// note lengths: asm(dump(bytes)) == bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/disasm.h"
#include "tools/song_source.h"

namespace {

[[noreturn]] void fail(const char* what, int tpq, const std::string& source) {
    std::fprintf(stderr, "invariant broken at tpq %d: %s\n--- dump:\n%s\n", tpq, what,
                 source.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    for (const int tpq : {0, 24}) {
        kvt::songtools::DumpOptions options;
        options.file_name = "fuzz.kvt";
        options.ticks_per_quarter = tpq;
        const kvt::songtools::DumpResult dump = kvt::songtools::dump_song(file, options);
        const kvt::songtools::AssembleResult song = kvt::songtools::assemble_song(dump.source);
        if (!song.ok) {
            fail("the dump does not assemble", tpq, dump.source);
        }
        if (song.song != file) {
            fail("the dump assembles into other bytes", tpq, dump.source);
        }
    }
    return 0;
}
