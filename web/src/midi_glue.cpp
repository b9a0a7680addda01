// MIDI files for the JavaScript module: the import of a MIDI file as song
// source, with its remarks, and the export of a song as a MIDI file, as
// plain C functions. Each result is made on the heap; JavaScript reads it
// through the accessors and frees it.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "midi/midi.h"

using kvt::midi::ExportResult;
using kvt::midi::ImportResult;

extern "C" {

// The import of `size` bytes on a grid of `grid` notes a quarter note;
// file_name is named in the source's opening comment. Null when memory
// runs out.
ImportResult* kvtw_import_midi(const uint8_t* bytes, size_t size, const char* file_name, int grid) {
    try {
        kvt::midi::ImportOptions options;
        options.file_name = file_name;
        options.grid = grid;
        return new ImportResult(
            kvt::midi::import_midi(std::span<const uint8_t>(bytes, size), options));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int kvtw_import_ok(const ImportResult* result) {
    return result->ok ? 1 : 0;
}
const char* kvtw_import_error(const ImportResult* result) {
    return result->error.c_str();
}
const char* kvtw_import_source(const ImportResult* result) {
    return result->source.c_str();
}
int kvtw_import_remark_count(const ImportResult* result) {
    return static_cast<int>(result->remarks.size());
}
const char* kvtw_import_remark(const ImportResult* result, int index) {
    return result->remarks.at(static_cast<size_t>(index)).c_str();
}
void kvtw_import_free(ImportResult* result) {
    delete result;
}

// The MIDI file of the notes a song file of `size` bytes plays, its loop
// played `loops` times. Null when memory runs out.
ExportResult* kvtw_export_midi(const uint8_t* bytes, size_t size, int loops) {
    try {
        std::vector<uint8_t> image(bytes, bytes + size);
        image.push_back(0);
        return new ExportResult(kvt::midi::export_midi(image, kvt::midi::ExportOptions{loops}));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int kvtw_export_ok(const ExportResult* result) {
    return result->ok ? 1 : 0;
}
const char* kvtw_export_error(const ExportResult* result) {
    return result->error.c_str();
}
const uint8_t* kvtw_export_bytes(const ExportResult* result) {
    return result->midi.data();
}
size_t kvtw_export_size(const ExportResult* result) {
    return result->midi.size();
}
void kvtw_export_free(ExportResult* result) {
    delete result;
}

} // extern "C"
