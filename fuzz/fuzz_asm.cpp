// Assembles arbitrary text as song source. A source that assembles must come
// back as the same bytes through the disassembler at two ticks-per-quarter
// settings: asm(dump(asm(x), tpq)) == asm(x). Anything else the assembler
// does with the text (errors and warnings) is only checked by the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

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
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const kvt::songtools::AssembleResult song = kvt::songtools::assemble_song(text);
    if (!song.ok) {
        return 0;
    }
    // 24 gives most musical values; the second setting, 1 to 1000, follows
    // the input so that every setting is met over a campaign.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 16777619u;
    }
    for (const int tpq : {24, static_cast<int>(1 + hash % 1000)}) {
        kvt::songtools::DumpOptions options;
        options.file_name = "fuzz.kvt";
        options.ticks_per_quarter = tpq;
        const kvt::songtools::DumpResult dump = kvt::songtools::dump_song(song.song, options);
        const kvt::songtools::AssembleResult again = kvt::songtools::assemble_song(dump.source);
        if (!again.ok) {
            fail("the dump of an assembled song does not assemble", tpq, dump.source);
        }
        if (again.song != song.song) {
            fail("the dump of an assembled song assembles into other bytes", tpq, dump.source);
        }
    }
    return 0;
}
