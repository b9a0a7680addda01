// Imports arbitrary bytes as a MIDI file. A file that is read must be
// written back and read again into the same events; an import that succeeds
// must give source that assembles without a word, and one that fails must
// say why in one line.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "midi/midi.h"
#include "songtools/songtools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const kvt::midi::ReadResult read = kvt::midi::read_midi(bytes);
    if (read.ok) {
        const kvt::midi::ReadResult again =
            kvt::midi::read_midi(kvt::midi::write_midi(read.file));
        if (!again.ok || again.file.tracks.size() != read.file.tracks.size()) {
            std::abort();
        }
        for (size_t i = 0; i < read.file.tracks.size(); ++i) {
            if (again.file.tracks[i].events != read.file.tracks[i].events) {
                std::abort();
            }
        }
    }
    const kvt::midi::ImportResult r = kvt::midi::import_midi(bytes, kvt::midi::ImportOptions{});
    if (!r.ok) {
        if (r.error.empty() || r.error.find('\n') != std::string::npos || !r.source.empty()) {
            std::abort();
        }
        return 0;
    }
    const kvt::songtools::AssembleResult song = kvt::songtools::assemble_song(r.source);
    if (!song.ok || !song.diagnostics.empty() || r.remarks.empty() || r.remarks.size() > 4) {
        std::abort();
    }
    return 0;
}
