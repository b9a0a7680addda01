// Imports arbitrary bytes as a MIDI file. A file that is read (whose events
// the writer can write) must be written back and read again into the same events (and an end of
// track where a track had none); an import that succeeds must give source that assembles without a
// word, and one that fails must say why in one line.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "midi/midi.h"
#include "songtools/songtools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const kvt::midi::ReadResult read = kvt::midi::read_midi(bytes);
    // The writer takes events at most 0x0FFFFFFF ticks apart, as a file
    // says them; skipped system messages can leave longer gaps between the
    // events read.
    bool writable = read.ok;
    for (const kvt::midi::Track& t : read.file.tracks) {
        for (size_t i = 1; i < t.events.size(); ++i) {
            writable = writable && t.events[i].tick - t.events[i - 1].tick <= 0x0FFFFFFF;
        }
        writable = writable && (t.events.empty() || t.events[0].tick <= 0x0FFFFFFF);
    }
    if (writable) {
        const kvt::midi::ReadResult again = kvt::midi::read_midi(kvt::midi::write_midi(read.file));
        if (!again.ok || again.file.tracks.size() != read.file.tracks.size()) {
            std::abort();
        }
        for (size_t i = 0; i < read.file.tracks.size(); ++i) {
            std::vector<kvt::midi::Event> events = again.file.tracks[i].events;
            const std::vector<kvt::midi::Event>& before = read.file.tracks[i].events;
            const auto ended = [](const std::vector<kvt::midi::Event>& e) {
                return !e.empty() && e.back().status == kvt::midi::META &&
                       e.back().data1 == kvt::midi::META_END_OF_TRACK;
            };
            if (!ended(before) && ended(events)) {
                events.pop_back();
            }
            if (events != before) {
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
    if (!song.ok || !song.diagnostics.empty() || r.remarks.empty() || r.remarks.size() > 5) {
        std::abort();
    }
    return 0;
}
