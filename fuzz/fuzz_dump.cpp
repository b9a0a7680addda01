// Disassembles arbitrary bytes as a song file. Whatever the bytes, the
// listing must assemble back into the same bytes, with and without musical
// note lengths: asm(dump(bytes)) == bytes.
#include <cstdint>
#include <vector>

#include "fuzz/round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    for (const int tpq : {0, 24}) {
        kvt::fuzz::check_round_trip(file, tpq);
    }
    return 0;
}
