// kvt asm, kvt dump and kvt info: the song tools on the command line.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/options.h"
#include "host/host.h"
#include "songtools/songtools.h"

namespace kvt::cli {

using namespace host;
using namespace stream;
using namespace songtools;

namespace {

// The song of dump and info; false after saying why it cannot be read.
bool read_song(const std::string& path, std::vector<uint8_t>& image) {
    std::string error;
    if (read_song_file(path, image, error) != SongFileError::none) {
        std::fprintf(stderr, "kvt: %s: cannot read: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Reads each song in turn and writes what report(song, image, printed, text)
// makes of it to out, printed telling whether an earlier song's text was
// written. A song that cannot be read, or whose report answers false after
// saying why, is skipped. Answers the exit code: 1 when a song was skipped or
// the output could not be written (which ends the run at once).
template <typename Report>
int report_songs(const std::vector<std::string>& names, const std::string& out, Report report) {
    // out is written once per song, so with several songs it has to be standard output: a named
    // file would be replaced by each later song. dump_main refuses that case and info_main passes
    // "-".
    int status = 0;
    bool printed = false;
    for (const std::string& song_path : names) {
        std::vector<uint8_t> image;
        std::string text;
        // The report runs only on an image that was read. If the first of three songs is
        // unreadable, the second is reported with printed false, the third with printed true, and
        // the exit code is 1.
        if (!read_song(song_path, image) || !report(song_path, image, printed, text)) {
            status = 1;
            continue;
        }
        if (write_output(out, text.data(), text.size()) != 0) {
            return 1;
        }
        printed = true;
    }
    return status;
}

constexpr int BRIEF_LENGTH_WIDTH = 30;

std::string brief_heading(int name_width) {
    char line[256];
    // info_main keeps name_width at 80 or less, so the heading takes at most 136 characters and
    // fits the buffer.
    std::snprintf(line, sizeof line, "%-*s  channels  %-*s  instruments\n", name_width, "song",
                  BRIEF_LENGTH_WIDTH, "length");
    return line;
}

// kvt info --brief: one song's line under brief_heading.
std::string brief_line(const std::string& name, int name_width, const SongInfo& info) {
    const SongTiming& t = info.timing;
    std::string length;
    switch (t.ending) {
    case SongEnding::ends:
        length = format_time(t.end_blocks * BLOCK_SAMPLES, Precision::milliseconds);
        break;
    case SongEnding::loops:
        length = "loop " + format_time(t.loop_blocks * BLOCK_SAMPLES, Precision::milliseconds) +
                 " from " +
                 format_time(t.loop_start_block * BLOCK_SAMPLES, Precision::milliseconds);
        break;
    case SongEnding::undecided:
        length = "no end or loop by " +
                 format_time(t.examined_blocks * BLOCK_SAMPLES, Precision::milliseconds);
        break;
    }
    char line[160];
    std::snprintf(line, sizeof line, "  %8d  %-*s  ", info.channels_played, BRIEF_LENGTH_WIDTH,
                  length.c_str());
    std::string out = name;
    out.append(name.size() < size_t(name_width) ? name_width - name.size() : 0, ' ');
    return out + line + instrument_names(info.instruments_heard) + "\n";
}

CommandLine asm_line(std::string& out_path) {
    return {
        .command = "asm",
        .synopsis = {"SONG.kvts [-o SONG.kvt]"},
        .about = "Assembles a song source into a song file. Errors are printed as "
                 "FILE:LINE:COLUMN: message, and nothing is written when there is one.",
        .names_suffix = ".kvts",
        .one_name = "source",
        .options = {word_option("-o", "SONG.kvt",
                                "the song file (default: the source's name with .kvt in place of "
                                ".kvts); '-' is standard output",
                                out_path)},
    };
}

CommandLine dump_line(std::string& out_path, songtools::DumpOptions& options) {
    return {
        .command = "dump",
        .synopsis = {"SONG.kvt... [-o OUT.kvts] [--tpq N]"},
        .about = "Prints the song as song source that kvt asm turns back into the same bytes: "
                 "the header, then every byte in file order, each event with its offset. Bytes "
                 "that no channel reaches, or that do not form a valid event, are shown as raw "
                 "bytes with a warning.\n"
                 "Several songs are printed one after another, each after a line '==> SONG <==' "
                 "and the second and later after a blank line; a song that cannot be read is "
                 "named on standard error, the others are printed, and the exit code is 1.",
        .names_suffix = ".kvt",
        .options = {word_option("-o", "OUT.kvts",
                                "write the source to OUT.kvts instead of standard output (one "
                                "song)",
                                out_path),
                    {"--tpq", "N",
                     "write note lengths as musical values (1/8, 1/4., 1/16t) at N ticks per "
                     "quarter note where they come out exact",
                     [&options](const char* value) {
                         uint64_t n = 0;
                         if (!parse_whole(value, 1, 1000, n)) {
                             return refuse("kvt dump: --tpq takes 1 to 1000, got '%s'\n", value);
                         }
                         options.ticks_per_quarter = static_cast<int>(n);
                         return true;
                     }}},
    };
}

CommandLine info_line(uint64_t& limit_minutes, bool& brief, bool& json) {
    return {
        .command = "info",
        .synopsis = {"SONG.kvt... [--brief | --json] [--limit MINUTES]"},
        .about = "Prints the channels, the tempos, the instruments heard, whether the song ends "
                 "and how long it lasts, timed as it plays. For a song that never ends it finds "
                 "the loop: where the repeating part starts and how long it is.\n"
                 "Several songs get a block each, with a blank line between; a song that cannot "
                 "be read is named on standard error, the others are printed, and the exit code "
                 "is 1.",
        .names_suffix = ".kvt",
        .options = {{"--brief", nullptr,
                     "one line per song under a heading: the song, the channels played, its "
                     "length or its loop, the instruments",
                     [&brief](const char*) { return brief = true; }},
                    {"--json", nullptr,
                     "the same facts as one JSON object per song, or an array of them for "
                     "several songs: \"file\", \"bytes\", \"channels\" (\"played\", "
                     "\"words\"), \"tempos\" (\"count\" in all and the \"listed\" ones), "
                     "\"instruments\" (\"number\", \"name\") and \"ending\" (\"kind\": "
                     "ends, loops or undecided), every time as \"blocks\", \"frames\" at "
                     "44100 Hz and \"seconds\". A song that cannot be read is left out. A file "
                     "name's bytes that are not UTF-8 become U+FFFD",
                     [&json](const char*) { return json = true; }},
                    {"--limit", "MINUTES", "give up after this much song time (default 240)",
                     [&limit_minutes](const char* value) {
                         return parse_whole(value, 1, 100000, limit_minutes) ||
                                refuse("kvt info: --limit takes 1 to 100000 minutes, got '%s'\n",
                                       value);
                     }}},
    };
}

} // namespace

void describe_asm(const SeeLine& see) {
    std::string out_path;
    see(asm_line(out_path));
}

void describe_dump(const SeeLine& see) {
    std::string out_path;
    songtools::DumpOptions options;
    see(dump_line(out_path, options));
}

void describe_info(const SeeLine& see) {
    uint64_t limit_minutes = 0;
    bool brief = false;
    bool json = false;
    see(info_line(limit_minutes, brief, json));
}

int asm_main(int argc, char** argv) {
    std::string out_path;
    std::vector<std::string> names;
    if (const int status = read_command_line(asm_line(out_path), argc, argv, names); status >= 0) {
        return status;
    }
    const std::string& source_path = names[0];
    if (out_path.empty()) {
        out_path = source_path;
        if (out_path.size() > 5 && out_path.compare(out_path.size() - 5, 5, ".kvts") == 0) {
            out_path.pop_back();
        } else {
            out_path += ".kvt";
        }
    }
    if (same_file(source_path, out_path)) {
        std::fprintf(stderr, "kvt: %s: the song would be written over its own source\n",
                     out_path.c_str());
        return 1;
    }
    std::string text;
    std::string error;
    if (!read_text(source_path, text, error)) {
        std::fprintf(stderr, "kvt: %s: %s\n", source_path.c_str(), error.c_str());
        return 1;
    }
    const songtools::AssembleResult result = songtools::assemble_song(text);
    for (const songtools::Diagnostic& d : result.diagnostics) {
        std::fprintf(stderr, "%s\n", songtools::format_diagnostic(source_path, d).c_str());
    }
    if (!result.ok) {
        return 1;
    }
    return write_output(out_path, result.song.data(), result.song.size());
}

int dump_main(int argc, char** argv) {
    std::string out_path;
    songtools::DumpOptions options;
    std::vector<std::string> names;
    if (const int status = read_command_line(dump_line(out_path, options), argc, argv, names);
        status >= 0) {
        return status;
    }
    if (names.size() > 1 && !out_path.empty()) {
        std::fprintf(stderr,
                     "kvt dump: -o takes the source of one song, got %zu songs; leave it out to "
                     "print them all\n",
                     names.size());
        return 2;
    }
    if (same_file(names[0], out_path)) {
        std::fprintf(stderr, "kvt: %s: the source would be written over the song itself\n",
                     out_path.c_str());
        return 1;
    }
    if (out_path.empty()) {
        out_path = "-";
    }
    const auto dump_one = [&](const std::string& song_path, std::vector<uint8_t>& image,
                              bool printed, std::string& text) {
        image.pop_back(); // the dump shows the file, without the image's appended zero
        options.file_name = song_path;
        songtools::DumpResult dump;
        try {
            dump = songtools::dump_song(image, options);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "kvt: %s: too large to dump: out of memory\n", song_path.c_str());
            return false;
        }
        for (const std::string& w : dump.warnings) {
            std::fprintf(stderr, "kvt dump: %s: warning: %s\n", song_path.c_str(), w.c_str());
        }
        if (names.size() > 1) {
            text = (printed ? "\n==> " : "==> ") + song_path + " <==\n";
        }
        text += dump.source;
        return true;
    };
    return report_songs(names, out_path, dump_one);
}

int info_main(int argc, char** argv) {
    uint64_t limit_minutes = 240;
    bool brief = false;
    bool json = false;
    std::vector<std::string> names;
    if (const int status =
            read_command_line(info_line(limit_minutes, brief, json), argc, argv, names);
        status >= 0) {
        return status;
    }
    if (brief && json) {
        std::fprintf(stderr, "kvt info: --brief and --json do not go together\n");
        return 2;
    }
    // Several songs are an array, written as the songs are read.
    const bool array = json && names.size() > 1;
    if (array && write_output("-", "[\n", 2) != 0) {
        return 1;
    }
    const uint64_t limit_blocks = limit_minutes * 60 * SAMPLE_RATE / BLOCK_SAMPLES;
    int name_width = 4; // "song"
    for (const std::string& name : names) {
        name_width = std::max(name_width, static_cast<int>(std::min<size_t>(name.size(), 80)));
    }
    const auto report_one = [&](const std::string& song_path, std::vector<uint8_t>& image,
                                bool printed, std::string& text) {
        const SongInfo info = analyse_song(image, limit_blocks);
        if (json) {
            text = (printed ? ",\n" : "") + format_song_json(song_path, image.size() - 1, info);
            if (!array) {
                text += "\n";
            }
        } else if (brief) {
            text = (printed ? "" : brief_heading(name_width)) +
                   brief_line(song_path, name_width, info);
        } else {
            text = (printed ? "\n" : "") + format_song_info(song_path, image.size() - 1, info);
        }
        return true;
    };
    const int status = report_songs(names, "-", report_one);
    if (array && write_output("-", "\n]\n", 3) != 0) {
        return 1;
    }
    return status;
}

} // namespace kvt::cli
