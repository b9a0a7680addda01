// A short name for each of the seventeen built-in instruments, as kvt info
// prints them.
#pragma once

#include <cstdint>
#include <string>

namespace kvt::songtools {

// The name of instrument index (0 to 16): one lower-case word, hyphens
// between its parts. 11 and 12 play the same sound and share a name.
const char* instrument_name(int index);

// The names of the instruments whose bits are set (bit i: instrument i),
// joined by ", ", each name once; "none" when no bit is set.
std::string instrument_names(uint32_t instruments);

} // namespace kvt::songtools
