// Assembles arbitrary text as song source. A source that assembles must come
// back as the same bytes through the disassembler at two ticks-per-quarter
// settings: asm(dump(asm(x), tpq)) == asm(x). Anything else the assembler
// does with the text (errors and warnings) is only checked by the sanitizers.
#include <cstdint>
#include <string_view>

#include "fuzz/round_trip.h"
#include "songtools/songtools.h"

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
        kvt::fuzz::check_round_trip(song.song, tpq);
    }
    return 0;
}
