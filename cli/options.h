// How the kvt subcommands read the words after their name: one table of
// options each, one reader of the words, and one parser of the numbers that
// options take.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "stream/stream.h"

namespace kvt::cli {

// An option: its name ("-o", "--loops"), the name of its value in the help
// ("OUT", "N"; null for an option that takes none), what the user gets from
// it, and what it does. The handler gets the value (null for an option
// without one) and answers false once it has said on standard error what is
// wrong. The help, the manual page and the shell completion are all written
// from these records.
struct Option {
    const char* name;
    const char* value;
    const char* help; // one paragraph, wrapped where it is shown
    std::function<bool(const char* value)> handle;
    // With no word left for the value, the handler gets "" and refuses it
    // with its own message; otherwise the option says it needs a value.
    bool missing_value_is_empty = false;
    const char* choices = nullptr; // "wav, flac, raw": every value it takes, when they are few
};

// A subcommand's words.
struct CommandLine {
    const char* command;               // "render": its messages begin "kvt render: "
    std::vector<const char*> synopsis; // "SONG.kvt -o OUT [OPTIONS]": the forms after "kvt render"
    const char* about;                 // what it does: paragraphs, one a line
    const char* names_suffix;          // ".kvt": the files its names are, for the completion
    const char* one_name = nullptr;    // "song": one name at most; null: any number
    bool blank_line_before_usage = false; // after "unknown option"
    std::vector<Option> options = {};
    bool names_optional = false; // no name at all is not a mistake
};

// What --help prints: the synopsis, the paragraphs and a line or a few for
// every option, wrapped to 79 columns.
std::string usage_text(const CommandLine& line);

// The text in lines of at most width columns, each after indent spaces.
std::string wrap_text(const std::string& text, size_t indent, size_t width);

// Reads the words: "--" makes every word after it a name, and so is every
// word that does not start with '-' (the empty word too); the name "-" is
// standard input, "/dev/stdin"; --help and -h print the usage on standard
// output; anything else is an option of the table, its value the next word
// or, for "--name=value", the text after the '='.
// Answers -1 when the command goes on, with at least one name in names
// (unless names_optional), or
// else its exit code: 0 after --help, 2 after a mistake, said on standard
// error (no name at all: the usage).
int read_command_line(const CommandLine& line, int argc, char** argv,
                      std::vector<std::string>& names);

// An option whose value is a word, kept as it is.
Option word_option(const char* name, const char* value_name, const char* help, std::string& value);

// A whole number in decimal digits only, from lo to hi.
bool parse_whole(const char* text, uint64_t lo, uint64_t hi, uint64_t& value);

// Prints the message on standard error; answers false, for an option's
// handler to return.
[[gnu::format(printf, 1, 2)]] bool refuse(const char* format, ...);

// The options of kvt render and kvt play that set a song's length, its
// source and its channels heard (--loops, --fade, --blocks, --seconds,
// --start, --engine, when allowed --forever, --mute and --solo).
std::vector<Option> play_options(const char* command, host::PlayOptions& options,
                                 bool allow_forever);

// The options of kvt render and kvt play that shape the samples (--rate,
// --channels).
std::vector<Option> shape_options(const char* command, stream::SampleShape& shape);

} // namespace kvt::cli
