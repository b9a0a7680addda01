// The song toolkit: the song source format (.kvts, described in
// docs/song-source.md) and its assembler, the disassembler that turns any
// song file back into source that assembles into the same bytes, and the
// trace of which bytes a song's channels reach.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace kvt::songtools {

// The assembler.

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

// The words the assembler reads as statements, for an editor's highlighting:
// the directives, and the commands' names with their aliases.
struct SourceKeywords {
    std::vector<std::string> directives;
    std::vector<std::string> commands;
};
SourceKeywords source_keywords();

// The disassembler.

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

// The trace: which bytes of a song the channels can reach, as events, and in
// which mode. It follows every channel stream from its start through jumps,
// repeat calls and phrase calls.

// The header as the format module reads it; valid when the file holds it.
using kvt::read_header;
using kvt::SongHeader;

// Modes in which a position is read (bit set).
inline constexpr uint8_t READ_NORMAL = 1;
inline constexpr uint8_t READ_PHRASE = 2;

struct SongFlow {
    std::vector<uint8_t> modes;     // per byte: READ_* bits for event starts
    std::vector<uint8_t> truncated; // per byte: an event starts here but runs past the end
    std::set<uint32_t> targets;     // jump, call, phrase and channel destinations
    int highest_phrase = -1;        // the highest phrase number called
    std::vector<std::string> warnings;
};

SongFlow trace_song(const std::vector<uint8_t>& file, const SongHeader& header);

} // namespace kvt::songtools
