// The song tools for the JavaScript module: the assembler, the disassembler
// and the wording of a diagnostic, as plain C functions. Each result is
// made on the heap; JavaScript reads it through the accessors and frees it.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "songtools/songtools.h"

using kvt::songtools::AssembleResult;
using kvt::songtools::Diagnostic;
using kvt::songtools::DumpOptions;
using kvt::songtools::DumpResult;

namespace {

const Diagnostic& diagnostic(const AssembleResult* result, int index) {
    return result->diagnostics.at(static_cast<size_t>(index));
}

} // namespace

extern "C" {

// Null when memory runs out.
AssembleResult* kvtw_assemble(const char* source, size_t size) {
    try {
        return new AssembleResult(kvt::songtools::assemble_song(std::string_view(source, size)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int kvtw_assemble_ok(const AssembleResult* result) {
    return result->ok ? 1 : 0;
}
const uint8_t* kvtw_assemble_bytes(const AssembleResult* result) {
    return result->song.data();
}
size_t kvtw_assemble_size(const AssembleResult* result) {
    return result->song.size();
}
int kvtw_diagnostic_count(const AssembleResult* result) {
    return static_cast<int>(result->diagnostics.size());
}
int kvtw_diagnostic_line(const AssembleResult* result, int index) {
    return diagnostic(result, index).line;
}
int kvtw_diagnostic_column(const AssembleResult* result, int index) {
    return diagnostic(result, index).column;
}
int kvtw_diagnostic_warning(const AssembleResult* result, int index) {
    return diagnostic(result, index).warning ? 1 : 0;
}
const char* kvtw_diagnostic_message(const AssembleResult* result, int index) {
    return diagnostic(result, index).message.c_str();
}
void kvtw_assemble_free(AssembleResult* result) {
    delete result;
}

// "FILE:LINE:COL: message" as kvt asm prints it. The text stays valid until
// the next call.
const char* kvtw_format_diagnostic(const char* file, int line, int column, int warning,
                                   const char* message) {
    static std::string text;
    text = kvt::songtools::format_diagnostic(file, Diagnostic{line, column, warning != 0, message});
    return text.c_str();
}

// The words the assembler reads as statements, for the editor's
// highlighting: the directives on the first line, the commands on the
// second, separated by blanks. Valid for the module's life.
const char* kvtw_source_keywords() {
    static const std::string text = [] {
        const kvt::songtools::SourceKeywords words = kvt::songtools::source_keywords();
        std::string joined;
        for (const auto* list : {&words.directives, &words.commands}) {
            for (const std::string& word : *list) {
                joined += word + ' ';
            }
            joined.back() = '\n';
        }
        return joined;
    }();
    return text.c_str();
}

// The source kvt dump prints for a song file of `size` bytes; file_name is
// shown in its opening comment. Null when memory runs out.
DumpResult* kvtw_disassemble(const uint8_t* bytes, size_t size, const char* file_name) {
    try {
        DumpOptions options;
        options.file_name = file_name;
        return new DumpResult(
            kvt::songtools::dump_song(std::vector<uint8_t>(bytes, bytes + size), options));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const char* kvtw_dump_source(const DumpResult* result) {
    return result->source.c_str();
}
int kvtw_dump_warning_count(const DumpResult* result) {
    return static_cast<int>(result->warnings.size());
}
const char* kvtw_dump_warning(const DumpResult* result, int index) {
    return result->warnings.at(static_cast<size_t>(index)).c_str();
}
void kvtw_dump_free(DumpResult* result) {
    delete result;
}

} // extern "C"
