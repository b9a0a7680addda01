// kvt play: plays songs on a sound output, each through the plug-in and a
// player process of its own as a host player plays it. Several songs, or the
// songs of a folder, are a playlist. On a terminal it shows the song, its
// time, tempo and level, and takes keys: space pauses, q quits, Left and
// Right seek 10 seconds, n and p go to the next and previous song. Ctrl-C
// stops it cleanly: the song is closed, so its player process ends.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/sound_output.h"
#include "cli/terminal.h"
#include "host/host.h"

namespace kvt::cli {

using namespace host;
using namespace stream;

namespace {

constexpr uint64_t SEEK_STEP_BLOCKS = 10 * SAMPLE_RATE / BLOCK_SAMPLES;

// How the playing of one song ended.
enum class Ending {
    finished, // its end or its length
    next,     // n
    previous, // p
    quit,     // q
    stopped,  // Ctrl-C or SIGTERM
    lost,     // the player process went away: said already
    failed,   // the sound output failed: said already
};

const char* ending_word(Ending e) {
    switch (e) {
    case Ending::finished:
        return "finished";
    case Ending::next:
        return "skipped";
    case Ending::previous:
        return "back to the previous song";
    case Ending::quit:
        return "quit";
    case Ending::stopped:
        return "stopped";
    case Ending::lost:
    case Ending::failed:
        break;
    }
    return "failed";
}

// The tempo heard at a block: the last change at or before it, the block
// taken back into the first pass of the loop where the list ends.
uint16_t tempo_at(const SongInfo& info, uint64_t block) {
    const SongTiming& t = info.timing;
    if (t.ending == SongEnding::loops && t.loop_blocks != 0 && block >= t.loop_start_block) {
        block = t.loop_start_block + (block - t.loop_start_block) % t.loop_blocks;
    }
    uint16_t tempo = info.tempos.empty() ? 0 : info.tempos.front().tempo;
    for (const TempoChange& change : info.tempos) {
        if (change.block > block) {
            break;
        }
        tempo = change.tempo;
    }
    return tempo;
}

// A small level meter: the loudest sample, 4 dB a step over 48 dB.
std::string meter(int peak) {
    constexpr int STEPS = 12;
    int lit = 0;
    if (peak > 0) {
        const double db = 20 * std::log10(peak / 32768.0);
        lit = std::clamp(static_cast<int>(std::lround((db + 48) / 4)), 1, STEPS);
    }
    return "[" + std::string(static_cast<size_t>(lit), '#') +
           std::string(static_cast<size_t>(STEPS - lit), ' ') + "]";
}

struct Song {
    PreparedSong prepared;
    SongInfo info;
};

// The time, the length or loop pass, and the tempo at a moment.
std::string time_line(const Song& song, uint64_t heard) {
    const LengthPlan& plan = song.prepared.plan;
    const SongTiming& t = song.info.timing;
    std::string total = "?";
    if (plan.limit_samples != UNLIMITED) {
        total = format_time(plan.limit_samples);
    } else if (t.ending == SongEnding::ends) {
        total = format_time(t.end_blocks * 128);
    } else if (t.ending == SongEnding::loops) {
        total = "for ever";
    }
    std::string line = "  " + format_time(heard) + " / " + total;
    if (t.ending == SongEnding::loops && t.loop_blocks != 0) {
        const uint64_t block = heard / 128;
        const uint64_t loop =
            block < t.loop_start_block ? 1 : (block - t.loop_start_block) / t.loop_blocks + 1;
        line += "  loop " + std::to_string(loop);
        if (plan.limit_samples != UNLIMITED && !plan.hold_fade) {
            const uint64_t loops_played = (plan.limit_samples - plan.fade_samples) / 128;
            const uint64_t in_all = (loops_played - t.loop_start_block) / t.loop_blocks;
            if (loop > in_all) {
                line += " (fading out)";
            } else {
                line += " of " + std::to_string(in_all);
            }
        }
    }
    if (const uint16_t tempo = tempo_at(song.info, heard / 128); tempo != 0) {
        line += "  tempo " + std::to_string(tempo / 16);
    }
    return line;
}

// Everything that lasts from song to song.
struct Session {
    const PluginLibrary* plugin = nullptr; // null with --engine
    SoundChoice choice;
    SoundOutput sound;
    bool sound_open = false;
    KeyReader keys;
    bool show = false;  // the display, on a terminal
    bool names = false; // each song's name as it starts
};

// Plays one song until it ends or a key or a signal ends it.
Ending play_song(Session& s, const Song& song) {
    SongPlayback playback(song.prepared, s.plugin);
    std::string error;
    if (!playback.open(error)) {
        if (StopOnSignal::requested()) {
            return Ending::stopped;
        }
        std::fprintf(stderr, "kvt: %s: %s\n", song.prepared.name.c_str(), error.c_str());
        return Ending::lost;
    }
    const uint64_t latency = s.sound.latency_samples();
    uint64_t start = 0;   // the song's sample where the sound output's run began
    uint64_t written = 0; // samples written since then
    uint64_t shown_at = 0;
    int peak = 0;
    bool paused = false;
    bool redraw = true;
    std::vector<int16_t> out;
    const auto heard = [&] { return start + (written > latency ? written - latency : 0); };
    // One line, cut to the terminal's width: a line that wrapped could not
    // be rewritten in place. The time line gives way first, so that the word
    // at its end stays.
    const auto show = [&](const std::string& tail) {
        std::string line = time_line(song, heard());
        struct winsize size {};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
            const size_t room = size.ws_col - 1u;
            line.resize(std::min(line.size(), room > tail.size() + 2 ? room - tail.size() - 2 : 0));
            line = (line + "  " + tail).substr(0, room);
        } else {
            line += "  " + tail;
        }
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
    };
    const auto finish = [&](Ending e) {
        if (e == Ending::finished) {
            written += latency; // the end is heard once what is written plays out
        }
        if (s.show) {
            show(ending_word(e));
            std::fprintf(stderr, "\n");
        }
        return e;
    };
    if (s.names) {
        std::fprintf(stderr, "%s\n", song.prepared.name.c_str());
    }
    for (;;) {
        if (StopOnSignal::requested()) {
            return finish(Ending::stopped);
        }
        const Key key = s.keys.next(paused ? 100 : 0);
        if (key == Key::quit || key == Key::next || key == Key::previous) {
            return finish(key == Key::quit   ? Ending::quit
                          : key == Key::next ? Ending::next
                                             : Ending::previous);
        }
        if (key == Key::pause) {
            // Pausing lets what was written play out: then all of it is heard.
            paused = !paused;
            if (!(paused ? s.sound.pause() : s.sound.resume())) {
                std::fprintf(stderr, "%skvt play: the sound output failed\n", s.show ? "\n" : "");
                return Ending::failed;
            }
            if (paused) {
                start += written;
                written = 0;
            }
            redraw = true;
        }
        if (key == Key::back || key == Key::ahead) {
            const uint64_t at = heard() / BLOCK_SAMPLES;
            const uint64_t target = key == Key::ahead       ? at + SEEK_STEP_BLOCKS
                                    : at > SEEK_STEP_BLOCKS ? at - SEEK_STEP_BLOCKS
                                                            : 0;
            const Fetch sought = playback.seek(target, error);
            if (sought == Fetch::lost) {
                if (StopOnSignal::requested()) {
                    return finish(Ending::stopped);
                }
                std::fprintf(stderr, "%skvt: %s: %s\n", s.show ? "\n" : "",
                             song.prepared.name.c_str(), error.c_str());
                return Ending::lost;
            }
            if (sought == Fetch::end || playback.done()) {
                return finish(Ending::finished); // sought past its end
            }
            s.sound.drop();
            start = playback.position() * BLOCK_SAMPLES;
            written = 0;
            redraw = true;
        }
        if (!paused) {
            if (playback.done()) {
                return finish(Ending::finished);
            }
            out.clear();
            const Fetch fetched = playback.next(out);
            if (fetched == Fetch::lost) {
                if (StopOnSignal::requested()) {
                    return finish(Ending::stopped); // the player was ended: it did not answer
                }
                std::fprintf(stderr, "%skvt: %s: the player process ended during playback\n",
                             s.show ? "\n" : "", song.prepared.name.c_str());
                return Ending::lost;
            }
            for (size_t at = 0; at < out.size() && !StopOnSignal::requested(); at += 128) {
                const size_t n = std::min<size_t>(out.size() - at, 128);
                if (!s.sound.write(out.data() + at, n)) {
                    std::fprintf(stderr, "%skvt play: the sound output failed\n",
                                 s.show ? "\n" : "");
                    return Ending::failed;
                }
                written += n;
            }
            for (const int16_t v : out) {
                peak = std::max(peak, v < 0 ? -v : static_cast<int>(v));
            }
            if (fetched == Fetch::end) {
                return finish(Ending::finished);
            }
        }
        if (s.show && (redraw || written - shown_at >= SAMPLE_RATE / 10)) {
            show(paused ? "paused" : meter(peak));
            shown_at = written;
            peak = 0;
            redraw = false;
        }
    }
}

// The names given, a folder standing for its .kvt files in name order.
std::vector<std::string> playlist(const std::vector<std::string>& names) {
    std::vector<std::string> list;
    for (const std::string& name : names) {
        std::error_code error;
        if (!std::filesystem::is_directory(name, error)) {
            list.push_back(name);
            continue;
        }
        std::vector<std::string> songs;
        for (const auto& entry : std::filesystem::directory_iterator(name, error)) {
            std::string extension = entry.path().extension().string();
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (extension == ".kvt" && !entry.is_directory(error)) {
                songs.push_back(entry.path().string());
            }
        }
        std::sort(songs.begin(), songs.end());
        if (songs.empty()) {
            songs.push_back(name); // said to be a folder when it is played
        }
        list.insert(list.end(), songs.begin(), songs.end());
    }
    return list;
}

// Reads and times a song for playing, with its tempos; says why not.
bool prepare(const std::string& name, const PlayOptions& options, const PluginLibrary* plugin,
             Song& song) {
    PlayOptions untimed = options;
    untimed.length.forever = true; // the analysis below times it
    std::string error;
    if (!prepare_song(name, untimed, plugin, song.prepared, error)) {
        std::fprintf(stderr, "kvt: %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    song.info = analyse_song(song.prepared.image, TIMING_SEARCH_BLOCKS);
    song.prepared.timing = song.info.timing;
    song.prepared.plan = plan_length(song.info.timing, options.length);
    return true;
}

int list_devices() {
    std::vector<std::string> names;
    std::string error;
    if (!SoundOutput::device_names(names, error)) {
        std::fprintf(stderr, "kvt play: %s\n", error.c_str());
        return 1;
    }
    for (const std::string& name : names) {
        std::printf("%s\n", name.c_str());
    }
    return 0;
}

// What the command line of kvt play asks for.
struct PlayRequest {
    PlayOptions options;
    bool shuffle = false;
    bool repeat = false;
    bool devices = false;
    bool quiet = false;
    bool verbose = false;
    SoundChoice choice;
};

CommandLine play_line(PlayRequest& r) {
    CommandLine line{
        .command = "play",
        .synopsis = {"SONG.kvt|FOLDER... [OPTIONS]", "--list-devices"},
        .about = "Plays songs on the sound output, one after another. A song that ends plays to "
                 "its end; a song that never ends plays its loop twice and fades out over 5 "
                 "seconds. A folder stands for its .kvt files in name order. The song '-' is "
                 "standard input, read once and played with the engine built into kvt. Ctrl-C "
                 "stops.\n"
                 "Keys on a terminal: space pause and go on, q quit, Left and Right 10 seconds "
                 "back and ahead, n and p the next and the previous song.",
        .names_suffix = ".kvt",
        .blank_line_before_usage = true,
        .options = play_options("play", r.options, true),
        .names_optional = true,
    };
    auto add = [&line](Option option) { line.options.push_back(std::move(option)); };
    add({"--shuffle", nullptr, "the songs in a random order, shuffled again for every round",
         [&r](const char*) { return r.shuffle = true; }});
    add({"--repeat", nullptr, "the list again and again, until stopped",
         [&r](const char*) { return r.repeat = true; }});
    add(word_option("--device", "NAME",
                    "the sound output device of that name, or the only one whose name holds it "
                    "(default: the default device)",
                    r.choice.device));
    add({"--list-devices", nullptr, "the names of the sound output devices, the default first",
         [&r](const char*) { return r.devices = true; }});
    add({"--latency", "S",
         "ask the device for S seconds of latency (default: its own choice for steady output)",
         [&r](const char* text) {
             char* end = nullptr;
             const double s = std::strtod(text, &end);
             if (*text == '\0' || *end != '\0' || !(s >= 0.001 && s <= 10)) {
                 return refuse("kvt play: --latency takes a number of seconds from 0.001 to 10, "
                               "got '%s'\n",
                               text);
             }
             r.choice.latency = s;
             return true;
         }});
    for (Option& option : shape_options("play", r.choice.shape)) {
        add(std::move(option));
    }
    add({"-q", nullptr, "nothing but errors: no display",
         [&r](const char*) { return r.quiet = true; }});
    add({"-v", nullptr, "each song's name as it starts, on a terminal or not",
         [&r](const char*) { return r.verbose = true; }});
    return line;
}

} // namespace

void describe_play(const SeeLine& see) {
    PlayRequest request;
    see(play_line(request));
}

int play_main(int argc, char** argv) {
    PlayRequest request;
    std::vector<std::string> names;
    const CommandLine line = play_line(request);
    if (const int status = read_command_line(line, argc, argv, names); status >= 0) {
        return status;
    }
    const PlayOptions& options = request.options;
    const bool shuffle = request.shuffle;
    const bool repeat = request.repeat;
    const bool quiet = request.quiet;
    const bool verbose = request.verbose;
    const SoundChoice& choice = request.choice;
    if (request.devices) {
        return list_devices();
    }
    if (names.empty()) {
        std::fputs(usage_text(line).c_str(), stderr);
        return 2;
    }

    PluginLibrary plugin;
    std::string error;
    if (!options.engine && !plugin.load(error)) {
        std::fprintf(stderr, "kvt play: %s (--engine plays without it)\n", error.c_str());
        return 1;
    }
    Session s;
    s.plugin = options.engine ? nullptr : &plugin;
    s.choice = choice;
    s.show = !quiet && isatty(STDERR_FILENO) != 0;
    s.names = s.show || (verbose && !quiet);
    const std::vector<std::string> list = playlist(names);
    std::vector<bool> failed(list.size(), false); // said once, then skipped
    std::vector<size_t> order(list.size());       // i-th song played: list[order[i]]
    std::iota(order.begin(), order.end(), size_t{0});
    std::mt19937 random{std::random_device{}()};
    if (shuffle) {
        std::shuffle(order.begin(), order.end(), random);
    }
    StopOnSignal stop;
    int status = 0;
    Ending last = Ending::finished;
    size_t i = 0;
    size_t played_in_round = 0;
    while (!StopOnSignal::requested()) {
        if (i == list.size()) {
            if (!repeat || played_in_round == 0) {
                break;
            }
            if (shuffle) {
                std::shuffle(order.begin(), order.end(), random);
            }
            i = 0;
            played_in_round = 0;
        }
        Song song;
        const size_t at = order[i];
        if (failed[at] || !prepare(list[at], options, s.plugin, song)) {
            status = 1;
            failed[at] = true;
            ++i;
            continue;
        }
        if (!s.sound_open) {
            if (!s.sound.open(s.choice, error)) {
                if (s.choice.device.empty()) {
                    std::fprintf(stderr,
                                 "kvt play: %s; 'kvt render %s -o song.wav' writes the song to a "
                                 "file instead\n",
                                 error.c_str(), list[at].c_str());
                } else {
                    std::fprintf(stderr, "kvt play: %s\n", error.c_str());
                }
                return 1;
            }
            s.sound_open = true;
        }
        last = play_song(s, song);
        ++played_in_round;
        if (last == Ending::lost) {
            status = 1;
        }
        if (last == Ending::quit || last == Ending::stopped || last == Ending::failed) {
            break;
        }
        if (last == Ending::previous) {
            // Back past the first song: the last one with --repeat, else the
            // first again.
            i = i > 0 ? i - 1 : repeat ? list.size() - 1 : 0;
        } else {
            ++i;
        }
    }
    const bool stopped = StopOnSignal::requested();
    s.sound.close(!stopped && last == Ending::finished);
    if (stopped) {
        if (!s.show) {
            std::fprintf(stderr, "kvt play: stopped\n");
        }
        return StopOnSignal::exit_status();
    }
    return last == Ending::failed ? 1 : status;
}

} // namespace kvt::cli
