// kvt play: plays a song on the default sound output, through the plug-in
// and a player process of its own as a host player plays it, with a
// one-line progress display. Ctrl-C stops it cleanly: the song is closed,
// so its player process ends.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/sound_output.h"
#include "host/host.h"

namespace kvt::cli {

using namespace host;
using namespace songtools;

namespace {

const char* const play_usage_head =
    "usage: kvt play SONG.kvt [OPTIONS]\n"
    "\n"
    "Plays a song on the default sound output through the plug-in\n"
    "Plugins/ZV_KVT.zvplug and a player process of its own, as a host player\n"
    "plays it. A song that ends plays to its end; a song that never ends plays\n"
    "its loop twice and fades out. Ctrl-C stops.\n"
    "\n"
    "  --forever      a song that never ends plays until stopped\n";

std::string progress_line(const PreparedSong& song, uint64_t heard) {
    const LengthPlan& plan = song.plan;
    const SongTiming& t = song.timing;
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
    return line;
}

// Plays the blocks on the sound output, with the progress line on a
// terminal (show), until the song ends, its length is reached or a signal
// stops it. Answers 0, or 1 after saying what failed.
int play_blocks(BlockSource& source, const PreparedSong& song, SoundOutput& sound, bool show) {
    LengthShaper shaper(song.plan);
    std::vector<int16_t> out;
    uint64_t written = 0;
    uint64_t shown_at = 0;
    int status = 0;
    bool ended = false;
    while (status == 0 && !StopOnSignal::requested() && !shaper.done()) {
        const int16_t* samples = nullptr;
        const Fetch fetched = source.next(samples);
        out.clear();
        if (fetched == Fetch::block) {
            shaper.push(samples, 128, out);
        } else if (fetched == Fetch::end) {
            shaper.song_ended(out);
            ended = true;
        } else if (StopOnSignal::requested()) {
            break; // the player was ended: it did not answer the stop
        } else {
            if (show) {
                std::fprintf(stderr, "\n");
            }
            std::fprintf(stderr, "kvt: %s: the player process ended during playback\n",
                         song.name.c_str());
            status = 1;
            break;
        }
        for (size_t at = 0; at < out.size() && !StopOnSignal::requested(); at += 128) {
            const size_t n = out.size() - at < 128 ? out.size() - at : 128;
            if (!sound.write(out.data() + at, n)) {
                std::fprintf(stderr, "%skvt play: the sound output failed\n", show ? "\n" : "");
                status = 1;
                break;
            }
            written += n;
        }
        if (show && (written - shown_at >= SAMPLE_RATE / 10 || ended)) {
            const uint64_t heard =
                written > sound.latency_samples() ? written - sound.latency_samples() : 0;
            std::fprintf(stderr, "\r%s\033[K", progress_line(song, heard).c_str());
            std::fflush(stderr);
            shown_at = written;
        }
        if (ended) {
            break;
        }
    }
    return status;
}

} // namespace

int play_main(int argc, char** argv) {
    PlayOptions options;
    std::vector<std::string> names;
    const CommandLine line{"play", std::string(play_usage_head) + play_options_help, "song", true,
                           play_options("play", options, true)};
    if (const int status = read_command_line(line, argc, argv, names); status >= 0) {
        return status;
    }
    const std::string& name = names[0];

    PluginLibrary plugin;
    std::string error;
    if (!options.engine && !plugin.load(error)) {
        std::fprintf(stderr, "kvt play: %s (--engine plays without it)\n", error.c_str());
        return 1;
    }
    PreparedSong song;
    if (!prepare_song(name, options, options.engine ? nullptr : &plugin, song, error)) {
        std::fprintf(stderr, "kvt: %s: %s\n", name.c_str(), error.c_str());
        return 1;
    }

    SoundOutput sound;
    if (!sound.open()) {
        std::fprintf(stderr,
                     "kvt play: %s; 'kvt render %s -o song.wav' writes the song to a file "
                     "instead\n",
                     SoundOutput::built_in ? "no sound output device"
                                           : "this build of kvt has no sound output (built "
                                             "without PortAudio)",
                     name.c_str());
        return 1;
    }
    StopOnSignal stop;
    std::unique_ptr<BlockSource> source =
        open_source(song, options.engine ? nullptr : &plugin, error);
    if (source == nullptr && !StopOnSignal::requested()) {
        std::fprintf(stderr, "kvt: %s: %s\n", name.c_str(), error.c_str());
        return 1;
    }
    const bool show = isatty(STDERR_FILENO) != 0;
    const int status = source != nullptr ? play_blocks(*source, song, sound, show) : 0;
    const bool stopped = StopOnSignal::requested() && status == 0;
    source.reset(); // closes the song: its player process ends
    sound.close(!stopped && status == 0);
    if (show) {
        std::fprintf(stderr, "\n");
    }
    if (stopped) {
        std::fprintf(stderr, "kvt play: stopped\n");
        return StopOnSignal::exit_status();
    }
    return status;
}

} // namespace kvt::cli
