// Inside the disassembler: how its warnings name a position. The trace
// itself (trace_song) is offered in songtools.h.
#pragma once

#include <cstdint>
#include <string>

namespace kvt::songtools {

// "0x1234".
std::string hex4(uint32_t v);

} // namespace kvt::songtools
