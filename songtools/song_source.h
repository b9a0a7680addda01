// The song source format (.kvts) and its assembler: plain text that maps one
// to one onto the bytes of a .kvt song. docs/song-source.md describes the
// format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::songtools {

struct Diagnostic {
    int line = 0;   // 1-based; 0 when the message concerns the whole file
    int column = 0; // 1-based
    bool warning = false;
    std::string message;
};

// "FILE:LINE:COL: message", with "warning: " before warnings.
std::string format_diagnostic(const std::string& file, const Diagnostic& d);

struct AssembleResult {
    bool ok = false;
    std::vector<uint8_t> song;           // the song file's bytes; empty unless ok
    std::vector<Diagnostic> diagnostics; // errors (then ok is false) and warnings
};

AssembleResult assemble_song(std::string_view source);

} // namespace kvt::songtools
