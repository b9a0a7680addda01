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

// An option: its name ("-o", "--loops"), whether the next word is its value,
// and what it does. The handler gets the value (null for an option without
// one) and answers false once it has said on standard error what is wrong.
struct Option {
    const char* name;
    bool takes_value;
    std::function<bool(const char* value)> handle;
    // With no word left for the value, the handler gets "" and refuses it
    // with its own message; otherwise the option says it needs a value.
    bool missing_value_is_empty = false;
};

// A subcommand's words.
struct CommandLine {
    const char* command;                  // "render": its messages begin "kvt render: "
    std::string usage;                    // --help prints it, and so do some mistakes
    const char* one_name = nullptr;       // "song": one name at most; null: any number
    bool blank_line_before_usage = false; // after "unknown option"
    std::vector<Option> options;
    bool names_optional = false; // no name at all is not a mistake
};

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
Option word_option(const char* name, std::string& value);

// A whole number in decimal digits only, from lo to hi.
bool parse_whole(const char* text, uint64_t lo, uint64_t hi, uint64_t& value);

// Prints the message on standard error; answers false, for an option's
// handler to return.
[[gnu::format(printf, 1, 2)]] bool refuse(const char* format, ...);

// The options of kvt render and kvt play that set a song's length and its
// source (--loops, --fade, --blocks, --seconds, --engine and, when allowed,
// --forever), and the lines of --help that describe them.
std::vector<Option> play_options(const char* command, host::PlayOptions& options,
                                 bool allow_forever);
extern const char* const play_options_help;

// The options of kvt render and kvt play that shape the samples (--rate,
// --channels), and their lines of --help.
std::vector<Option> shape_options(const char* command, stream::SampleShape& shape);
extern const char* const shape_options_help;

} // namespace kvt::cli
