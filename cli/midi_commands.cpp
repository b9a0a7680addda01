// kvt import and kvt export: MIDI files in and out.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/options.h"
#include "midi/midi.h"
#include "songtools/songtools.h"

namespace kvt::cli {

namespace {

// A MIDI file of music is some kilobytes; one this large is no such file.
constexpr size_t LARGEST_MIDI_FILE = 64u << 20;

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// NAME with its extension (one of `from`) replaced by `to`.
std::string renamed(std::string name, std::initializer_list<const char*> from, const char* to) {
    for (const char* ext : from) {
        if (ends_with(name, ext)) {
            name.resize(name.size() - std::string(ext).size());
            break;
        }
    }
    return name + to;
}

struct ImportArgs {
    std::string out_path;
    midi::ImportOptions options;
    bool quiet = false;
};

CommandLine import_line(ImportArgs& a) {
    return {
        .command = "import",
        .synopsis = {"SONG.mid [-o SONG.kvts | -o SONG.kvt] [--grid N] [-q]"},
        .about =
            "Turns a Standard MIDI File (format 0 or 1) into song source: one channel for each "
            "of at most six voices, chosen as a listener would keep them (the drums, the bass, "
            "the top melody, then the busiest parts; a chord split over free channels), General "
            "MIDI programs as the nearest built-in instrument, the percussion channel as the "
            "drum sounds, velocity and the volume and expression controllers as volume and "
            "expression, a pitch bend back into a note as a slide, and a tempo command "
            "wherever the MIDI tempo changes. Note starts and "
            "ends are rounded to the grid from their own time. Bars that come back become "
            "sections played with repeat.\n"
            "A few lines on standard error say what was kept, merged and dropped, and where "
            "most was dropped; the source's opening comment says it too. A file that is no "
            "MIDI file, is cut off or holds no notes is named with why, and nothing is written.",
        .names_suffix = ".mid",
        .one_name = "MIDI file",
        .options = {word_option("-o", "OUT",
                                "the song source (.kvts), or with .kvt the song assembled from it "
                                "(default: the MIDI file's name with .kvts); '-' is standard "
                                "output, as source",
                                a.out_path),
                    {"--grid", "N",
                     "the grid in notes a quarter note: 1, 2, 3, 4, 6, 8, 12 or 24 (default "
                     "12: sixteenths and triplets; 4 for sixteenths alone, 24 for every tick "
                     "of the song)",
                     [&a](const char* value) {
                         uint64_t n = 0;
                         if (!parse_whole(value, 1, 24, n) ||
                             std::find(std::begin(midi::GRIDS), std::end(midi::GRIDS), n) ==
                                 std::end(midi::GRIDS)) {
                             return refuse("kvt import: --grid takes 1, 2, 3, 4, 6, 8, 12 or 24, "
                                           "got '%s'\n",
                                           value);
                         }
                         a.options.grid = static_cast<int>(n);
                         return true;
                     }},
                    {"-q", nullptr, "say nothing but errors",
                     [&a](const char*) { return a.quiet = true; }}},
    };
}

struct ExportArgs {
    std::string out_path;
    midi::ExportOptions options;
};

CommandLine export_line(ExportArgs& a) {
    return {
        .command = "export",
        .synopsis = {"SONG.kvt [-o SONG.mid] [--loops N]"},
        .about = "Writes the notes the engine plays as a Standard MIDI File of 24 ticks a quarter "
                 "note, one song tick a MIDI tick: a tempo track, then a track for each channel "
                 "that plays, on MIDI channels 1 to 6, its notes from the tick the engine starts "
                 "them to the tick it releases them (loops and repeated sections played out), "
                 "its instruments as General MIDI programs and its volume and expression as "
                 "controllers 7 and 11. The drum sounds play on the percussion channel, 10. A "
                 "song that never ends is written for its intro and --loops passes of its loop.",
        .names_suffix = ".kvt",
        .one_name = "song",
        .options = {word_option("-o", "OUT.mid",
                                "the MIDI file (default: the song's name with .mid); '-' is "
                                "standard output",
                                a.out_path),
                    {"--loops", "N", "passes of a song's loop (default 2)",
                     [&a](const char* value) {
                         uint64_t n = 0;
                         if (!parse_whole(value, 1, 100, n)) {
                             return refuse("kvt export: --loops takes 1 to 100, got '%s'\n", value);
                         }
                         a.options.loops = static_cast<int>(n);
                         return true;
                     }}},
    };
}

// The whole file; false after saying why not.
bool read_input(const std::string& path, std::vector<uint8_t>& bytes) {
    std::string error;
    if (stream::read_song_file(path, bytes, error) != stream::SongFileError::none) {
        std::fprintf(stderr, "kvt: %s: cannot read: %s\n", path.c_str(), error.c_str());
        return false;
    }
    bytes.pop_back(); // the zero byte after a song image
    return true;
}

} // namespace

void describe_import(const SeeLine& see) {
    ImportArgs a;
    see(import_line(a));
}

void describe_export(const SeeLine& see) {
    ExportArgs a;
    see(export_line(a));
}

int import_main(int argc, char** argv) {
    ImportArgs a;
    std::vector<std::string> names;
    if (const int status = read_command_line(import_line(a), argc, argv, names); status >= 0) {
        return status;
    }
    const std::string& path = names[0];
    if (a.out_path.empty()) {
        a.out_path = renamed(path, {".mid", ".midi", ".MID", ".MIDI"}, ".kvts");
    }
    if (stream::same_file(path, a.out_path)) {
        std::fprintf(stderr, "kvt: %s: the source would be written over the MIDI file\n",
                     a.out_path.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes;
    if (!read_input(path, bytes)) {
        return 1;
    }
    if (bytes.size() > LARGEST_MIDI_FILE) {
        std::fprintf(stderr, "kvt: %s: too large for a MIDI file (64 MiB or more)\n", path.c_str());
        return 1;
    }
    a.options.file_name = path;
    const midi::ImportResult r = midi::import_midi(bytes, a.options);
    if (!r.ok) {
        std::fprintf(stderr, "kvt: %s: %s\n", path.c_str(), r.error.c_str());
        return 1;
    }
    if (!a.quiet) {
        for (const std::string& line : r.remarks) {
            std::fprintf(stderr, "kvt import: %s: %s\n", path.c_str(), line.c_str());
        }
    }
    if (ends_with(a.out_path, ".kvt")) {
        const songtools::AssembleResult song = songtools::assemble_song(r.source);
        return write_output(a.out_path, song.song.data(), song.song.size());
    }
    return write_output(a.out_path, r.source.data(), r.source.size());
}

int export_main(int argc, char** argv) {
    ExportArgs a;
    std::vector<std::string> names;
    if (const int status = read_command_line(export_line(a), argc, argv, names); status >= 0) {
        return status;
    }
    const std::string& path = names[0];
    if (a.out_path.empty()) {
        a.out_path = renamed(path, {".kvt"}, ".mid");
    }
    if (stream::same_file(path, a.out_path)) {
        std::fprintf(stderr, "kvt: %s: the MIDI file would be written over the song\n",
                     a.out_path.c_str());
        return 1;
    }
    std::vector<uint8_t> image;
    if (!read_input(path, image)) {
        return 1;
    }
    image.push_back(0);
    const midi::ExportResult r = midi::export_midi(image, a.options);
    if (!r.ok) {
        std::fprintf(stderr, "kvt: %s: %s\n", path.c_str(), r.error.c_str());
        return 1;
    }
    return write_output(a.out_path, r.midi.data(), r.midi.size());
}

} // namespace kvt::cli
