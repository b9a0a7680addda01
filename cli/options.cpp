#include "cli/options.h"

#include "libkvt/kvt.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kvt::cli {

using namespace host;
using namespace stream;

namespace {

const Option* find_option(const CommandLine& line, const char* word) {
    for (const Option& option : line.options) {
        if (std::strcmp(option.name, word) == 0) {
            return &option;
        }
    }
    return nullptr;
}

// An option that takes a value, written as one word "--name=value": the
// option, with the value after the '='.
const Option* find_joined_option(const CommandLine& line, const char* word, const char*& value) {
    const char* equals = std::strchr(word, '=');
    if (word[1] != '-' || equals == nullptr) {
        return nullptr;
    }
    const std::string name(word, equals);
    for (const Option& option : line.options) {
        if (option.value != nullptr && name == option.name) {
            value = equals + 1;
            return &option;
        }
    }
    return nullptr;
}

// One option at argv[i]; i then points at its last word. A value joined to
// the option's name by '=' is the value.
bool take_option(const CommandLine& line, const Option& option, const char* joined_value, int argc,
                 char** argv, int& i) {
    if (option.value == nullptr) {
        return option.handle(nullptr);
    }
    if (joined_value != nullptr) {
        return option.handle(joined_value);
    }
    if (i + 1 < argc) {
        return option.handle(argv[++i]);
    }
    if (option.missing_value_is_empty) {
        return option.handle("");
    }
    return refuse("kvt %s: %s needs a value\n", line.command, option.name);
}

// Seconds as a number ("90", "1.5") or as the times kvt info prints: m:ss
// or h:mm:ss, with a fraction of a second if wanted ("1:30", "1:02:03.250").
bool parse_seconds(const char* text, double lo, double hi, double& value) {
    // strtod turns an empty text into 0 and reports no error, so it has to be refused here.
    if (*text == '\0') {
        return false;
    }
    // Each colon multiplies what came before by 60. "1:02:03.250" gives 1, then 1 * 60 + 2 = 62
    // minutes, then 62 * 60 + 3.25 = 3723.25 seconds.
    double whole_minutes = 0;
    const char* seconds = text;
    for (int colons = 0; const char* colon = std::strchr(seconds, ':'); ++colons) {
        uint64_t part = 0;
        // A third colon is refused. The first part may be large, so "90:00" is 5400 seconds, but a
        // part between two colons is minutes of an hour and stops at 59.
        if (colons == 2 || !parse_whole(std::string(seconds, colon).c_str(), 0,
                                        colons == 0 ? 10000000 : 59, part)) {
            return false;
        }
        whole_minutes = whole_minutes * 60 + static_cast<double>(part);
        seconds = colon + 1;
    }
    // After a colon the seconds are two digits, with a fraction if wanted.
    if (seconds != text && (!std::isdigit(static_cast<unsigned char>(seconds[0])) ||
                            !std::isdigit(static_cast<unsigned char>(seconds[1])) ||
                            (seconds[2] != '\0' && seconds[2] != '.') || seconds[0] > '5')) {
        // "1:5", "1:60" and "1:005" end here. Each character is looked at only once the one before
        // it is known to be a digit, so a short text is not read past its end.
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double v = whole_minutes * 60 + std::strtod(seconds, &end);
    // strtod also reads "nan", which would pass both range checks because every comparison with it
    // is false; isfinite stops it.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
        return false;
    }
    value = v;
    return true;
}

uint64_t seconds_to_samples(double seconds) {
    // Rounds to the nearest sample, as a decimal fraction times the rate can come out just below a
    // whole number. At 44100 Hz, 1.5 seconds are 66150 samples.
    return static_cast<uint64_t>(std::llround(seconds * SAMPLE_RATE));
}

// A length option of kvt render and kvt play, with its range: wide enough
// for any use and narrow enough that no length computed from it overflows.
// A missing value is refused with the range.
Option length_option(const char* command, const char* name, const char* value, const char* help,
                     bool seconds, uint64_t lo, uint64_t hi,
                     std::function<void(uint64_t whole, double seconds)> set) {
    auto handle = [=](const char* text) {
        uint64_t n = 0;
        double s = 0;
        const bool ok =
            seconds ? parse_seconds(text, static_cast<double>(lo), static_cast<double>(hi), s)
                    : parse_whole(text, lo, hi, n);
        if (!ok) {
            return refuse("kvt %s: %s takes %s from %llu to %llu, got '%s'\n", command, name,
                          seconds ? "a number of seconds" : "a whole number",
                          static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi),
                          text);
        }
        set(n, s);
        return true;
    };
    return {name, value, help, handle, true};
}

// --mute and --solo: the channels left out, or the only ones heard. Either
// may be given more than once and adds its channels; the two together would
// contradict each other.
std::vector<Option> channel_options(const char* command, PlayOptions& options) {
    auto chosen = std::make_shared<std::string>();
    auto option = [command, &options, chosen](const char* name, const char* help, bool solo) {
        return Option{name, "LIST", help,
                      [=, &options](const char* text) {
                          unsigned mask = 0;
                          if (kvt_parse_channels(text, &mask) != KVT_OK) {
                              return refuse("kvt %s: %s takes channels 1 to 6 between commas, "
                                            "such as 2,5; got '%s'\n",
                                            command, name, text);
                          }
                          if (!chosen->empty() && *chosen != name) {
                              return refuse("kvt %s: --mute and --solo do not go together: "
                                            "--solo names the channels heard, --mute those "
                                            "left out\n",
                                            command);
                          }
                          if (chosen->empty() && solo) {
                              options.audible = 0;
                          }
                          *chosen = name;
                          options.audible = static_cast<uint8_t>(solo ? options.audible | mask
                                                                      : options.audible & ~mask);
                          return true;
                      },
                      true};
    };
    return {
        option("--mute",
               "leave channels out of the mix, such as 2,5 (channels 1 to 6); they still play, "
               "so the song's length and tempo stay",
               false),
        option("--solo", "hear only these channels, such as 1 or 1,3; the others are muted", true),
    };
}

} // namespace

std::string wrap_text(const std::string& text, size_t indent, size_t width) {
    std::string out;
    size_t column = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const size_t length = end - at;
        if (column > 0 && column + 1 + length > width) {
            out += '\n';
            column = 0;
        }
        if (column == 0) {
            out.append(indent, ' ');
            column = indent;
        } else {
            out += ' ';
            ++column;
        }
        out.append(text, at, length);
        column += length;
        at = end + 1;
    }
    return out + "\n";
}

std::string usage_text(const CommandLine& line) {
    std::string out;
    const char* lead = "usage: ";
    for (const char* form : line.synopsis) {
        out += std::string(lead) + "kvt " + line.command + " " + form + "\n";
        lead = "       ";
    }
    for (const char* paragraph = line.about; *paragraph != '\0';) {
        const char* end = std::strchr(paragraph, '\n');
        const std::string text = end != nullptr ? std::string(paragraph, end) : paragraph;
        out += "\n" + wrap_text(text, 0, 78);
        paragraph = end != nullptr ? end + 1 : paragraph + text.size();
    }
    // The options' names and values in one column, their help beside them.
    size_t column = 0;
    for (const Option& option : line.options) {
        column =
            std::max(column, std::strlen(option.name) +
                                 (option.value != nullptr ? 1 + std::strlen(option.value) : 0));
    }
    column += 4;
    out += "\n";
    for (const Option& option : line.options) {
        std::string head = std::string("  ") + option.name;
        if (option.value != nullptr) {
            head += std::string(" ") + option.value;
        }
        std::string help = wrap_text(option.help, column, 79);
        help.replace(0, head.size(), head);
        out += help;
    }
    return out;
}

int read_command_line(const CommandLine& line, int argc, char** argv,
                      std::vector<std::string>& names) {
    bool names_only = false;
    for (int i = 0; i < argc; ++i) {
        const char* word = argv[i];
        if (names_only || word[0] != '-' || word[1] == '\0') {
            if (line.one_name != nullptr && !names.empty()) {
                refuse("kvt %s: one %s at a time, got '%s' too\n", line.command, line.one_name,
                       word);
                return 2;
            }
            names.emplace_back(std::strcmp(word, "-") == 0 ? "/dev/stdin" : word);
        } else if (std::strcmp(word, "--") == 0) {
            names_only = true;
        } else if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
            std::fputs(usage_text(line).c_str(), stdout);
            return 0;
        } else {
            const char* value = nullptr;
            const Option* option = find_option(line, word);
            if (option == nullptr) {
                option = find_joined_option(line, word, value);
            }
            if (option == nullptr) {
                refuse("kvt %s: unknown option '%s'\n%s%s", line.command, word,
                       line.blank_line_before_usage ? "\n" : "", usage_text(line).c_str());
                return 2;
            }
            if (!take_option(line, *option, value, argc, argv, i)) {
                return 2;
            }
        }
    }
    if (names.empty() && !line.names_optional) {
        std::fputs(usage_text(line).c_str(), stderr);
        return 2;
    }
    return -1;
}

Option word_option(const char* name, const char* value_name, const char* help, std::string& value) {
    return {name, value_name, help, [&value](const char* word) {
                value = word;
                return true;
            }};
}

bool parse_whole(const char* text, uint64_t lo, uint64_t hi, uint64_t& value) {
    // strtoull would skip leading spaces and take a sign, turning "-1" into a huge number. An
    // empty text fails here as well, since its terminating zero is no digit.
    if (*text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it, so an old error would refuse a good
    // number.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    value = v;
    return true;
}

bool refuse(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    return false;
}

std::vector<Option> play_options(const char* command, PlayOptions& options, bool allow_forever) {
    LengthOptions& length = options.length;
    std::vector<Option> table = {
        length_option(command, "--loops", "N",
                      "a song that never ends plays its loop N times in all (default 2), then "
                      "fades out",
                      false, 1, 1000000, [&length](uint64_t n, double) { length.loops = n; }),
        length_option(
            command, "--fade", "S", "the fade-out after the loops lasts S seconds (default 5)",
            true, 0, 10000000,
            [&length](uint64_t, double s) { length.fade_samples = seconds_to_samples(s); }),
        length_option(command, "--seconds", "S",
                      "exactly S seconds from the start (90, 1:30 or 1:30.500), with no fade "
                      "(less if the song ends first)",
                      true, 0, 10000000,
                      [&length](uint64_t, double s) {
                          length.exact = true;
                          length.exact_samples = seconds_to_samples(s);
                      }),
        length_option(command, "--blocks", "N",
                      "exactly N blocks of 128 samples from the start (344.5 a second), with no "
                      "fade (less if the song ends first)",
                      false, 0, 1000000000,
                      [&length](uint64_t n, double) {
                          length.exact = true;
                          length.exact_samples = n * 128;
                      }),
        length_option(
            command, "--start", "TIME",
            "begin at TIME (90, 1:30 or 1:30.500), with the samples an uninterrupted "
            "play gives from there; --seconds and --blocks count from it",
            true, 0, 10000000,
            [&length](uint64_t, double s) { length.start_samples = seconds_to_samples(s); }),
        {"--engine", nullptr,
         "use the engine built into kvt instead of the plug-in: faster, no separate process, "
         "and it takes a song file of any name; the samples are the same",
         [&options](const char*) { return options.engine = true; }},
    };
    if (allow_forever) {
        table.push_back({"--forever", nullptr, "a song that never ends plays until stopped",
                         [&length](const char*) { return length.forever = true; }});
    }
    for (Option& option : channel_options(command, options)) {
        table.push_back(std::move(option));
    }
    return table;
}

std::vector<Option> shape_options(const char* command, SampleShape& shape) {
    return {
        {"--rate", "HZ",
         "HZ samples a second, 8000 to 384000 (default 44100, the song's own; 48000 is "
         "converted by kvt's own filter, other rates with libsoxr)",
         [command, &shape](const char* text) {
             uint64_t n = 0;
             if (!parse_whole(text, 8000, 384000, n)) {
                 return refuse("kvt %s: --rate takes 8000 to 384000 Hz, got '%s'\n", command, text);
             }
             shape.rate = static_cast<uint32_t>(n);
             return true;
         }},
        {"--channels", "N", "1 (mono, the default) or 2, the same sound in both",
         [command, &shape](const char* text) {
             uint64_t n = 0;
             if (!parse_whole(text, 1, 2, n)) {
                 return refuse("kvt %s: --channels takes 1 or 2, got '%s'\n", command, text);
             }
             shape.channels = static_cast<uint32_t>(n);
             return true;
         },
         false, "1, 2"},
    };
}

} // namespace kvt::cli
