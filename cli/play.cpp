// kvt play: plays songs on a sound output, each through the plug-in and a
// player process of its own as a host player plays it. Several songs, or the
// songs of a folder, are a playlist. On a terminal it shows the song, its
// time, tempo, channels heard and level, and takes keys: space pauses, q
// quits, Left and Right seek 10 seconds, n and p go to the next and
// previous song, 1 to 6 mute and unmute a channel. Ctrl-C
// stops it cleanly: the song is closed, so its player process ends.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/playlist.h"
#include "cli/sound_output.h"
#include "cli/terminal.h"
#include "host/host.h"

namespace kvt::cli {

using namespace host;
using namespace stream;

namespace {

constexpr uint64_t SEEK_STEP_BLOCKS = 10 * SAMPLE_RATE / BLOCK_SAMPLES;
// Work (sequencer calls and events read) of the timing search a block plays,
// beyond the shaper's own step.
constexpr uint64_t SEARCH_WORK_A_BLOCK = 16384;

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
};

// The time, the length or loop pass, and the tempo at a moment, as far as
// the song's timing is learned: the length is "?" until then.
std::string time_line(const LengthShaper& length, uint64_t heard) {
    static const SongInfo unknown;
    const TimingSearch* search = length.search();
    const SongInfo& info = search != nullptr && search->decided() ? search->info() : unknown;
    const LengthPlan& plan = length.plan();
    const SongTiming& t = info.timing;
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
    if (const uint16_t tempo = tempo_at(info, heard / 128); tempo != 0) {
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
    // The channels heard: --mute and --solo, then the keys 1 to 6; it lasts
    // from song to song.
    uint8_t audible = ALL_CHANNELS;

    // Opens the sound output for the first song; says why not.
    bool open_sound(const std::string& song_name);
};

bool Session::open_sound(const std::string& song_name) {
    if (sound_open) {
        return true;
    }
    std::string error;
    if (!sound.open(choice, error)) {
        if (choice.device.empty()) {
            std::fprintf(stderr,
                         "kvt play: %s; 'kvt render %s -o song.wav' writes the song to a file "
                         "instead\n",
                         error.c_str(), song_name.c_str());
        } else {
            std::fprintf(stderr, "kvt play: %s\n", error.c_str());
        }
        return false;
    }
    sound_open = true;
    return true;
}

// What a step of playing a song answers: how the song ended, or nothing
// while it plays on.
using Step = std::optional<Ending>;

// The channels a song plays as the display shows them once one of them is
// muted, each number heard or '-' for one muted: "channels 12-456". With
// every channel heard the line stays as it always was.
std::string channels_line(int played, uint8_t audible) {
    std::string line = "  channels ";
    bool muted = false;
    for (int c = 0; c < played; ++c) {
        const bool heard = (audible >> c & 1) != 0;
        line += heard ? static_cast<char>('1' + c) : '-';
        muted = muted || !heard;
    }
    return muted ? line : "";
}

// One song playing on the sound output, steered by the keys. Each pass of
// its loop takes a key, writes a block and redraws the display; a key is a
// row of the table of keys, a step of its own.
class Playback {
  public:
    Playback(Session& session, const Song& song)
        : session_(session), song_(song), blocks_(song.prepared, session.plugin),
          latency_(session.sound.latency_samples()) {}

    // Plays the song until it ends or a key or a signal ends it.
    Ending run();

  private:
    // The steps of a pass.
    Step take_key();
    Step write_block();
    void redraw();

    // The keys.
    Step pause();
    Step back();
    Step ahead();
    Step quit() { return finish(Ending::quit); }
    Step next() { return finish(Ending::next); }
    Step previous() { return finish(Ending::previous); }
    // Keys 1 to 6: the channel (0 to 5) heard or muted from the next block.
    template <int Channel> Step toggle() {
        session_.audible = static_cast<uint8_t>(session_.audible ^ 1u << Channel);
        blocks_.set_audible(session_.audible);
        changed_ = true;
        return std::nullopt;
    }

    Step seek(uint64_t block);
    uint64_t heard() const;
    void show(const std::string& tail);
    Ending finish(Ending e);
    Ending lost(const std::string& why);
    Ending sound_failed();

    struct KeyRow {
        Key key;
        Step (Playback::*step)();
    };
    static const KeyRow key_table[];

    Session& session_;
    const Song& song_;
    SongPlayback blocks_; // the song's blocks, from a position that seeks move
    const uint64_t latency_;
    uint64_t start_ = 0;   // the song's sample where the sound output's run began
    uint64_t written_ = 0; // samples written since then
    uint64_t shown_at_ = 0;
    int peak_ = 0;
    bool paused_ = false;
    bool changed_ = true; // redrawn at the next pass, however soon
    std::vector<int16_t> out_;
};

// Keys of no row do nothing.
const Playback::KeyRow Playback::key_table[] = {
    {Key::pause, &Playback::pause},       // space
    {Key::back, &Playback::back},         // Left
    {Key::ahead, &Playback::ahead},       // Right
    {Key::quit, &Playback::quit},         // q
    {Key::next, &Playback::next},         // n
    {Key::previous, &Playback::previous}, // p
    {Key::channel_1, &Playback::toggle<0>}, {Key::channel_2, &Playback::toggle<1>},
    {Key::channel_3, &Playback::toggle<2>}, {Key::channel_4, &Playback::toggle<3>},
    {Key::channel_5, &Playback::toggle<4>}, {Key::channel_6, &Playback::toggle<5>},
};

Ending Playback::run() {
    std::string error;
    blocks_.set_audible(session_.audible);
    if (!blocks_.open(error)) {
        if (StopOnSignal::requested()) {
            return Ending::stopped;
        }
        std::fprintf(stderr, "kvt: %s: %s\n", song_.prepared.name.c_str(), error.c_str());
        return Ending::lost;
    }
    if (const uint64_t at = song_.prepared.plan.start_samples; at != 0) {
        if (blocks_.seek_sample(at, error) == Fetch::lost) {
            return lost(error);
        }
        start_ = at;
    }
    if (session_.names) {
        std::fprintf(stderr, "%s\n", song_.prepared.name.c_str());
    }
    for (;;) {
        if (StopOnSignal::requested()) {
            return finish(Ending::stopped);
        }
        if (const Step ended = take_key()) {
            return *ended;
        }
        if (const Step ended = write_block()) {
            return *ended;
        }
        redraw();
    }
}

Step Playback::take_key() {
    const Key key = session_.keys.next(paused_ ? 100 : 0);
    for (const KeyRow& row : key_table) {
        if (row.key == key) {
            return (this->*row.step)();
        }
    }
    return std::nullopt;
}

Step Playback::write_block() {
    if (paused_) {
        return std::nullopt;
    }
    if (blocks_.done()) {
        return finish(Ending::finished);
    }
    out_.clear();
    // A block plays for 2.9 ms: up to about a millisecond of it goes to the
    // timing search while it has not decided, so that the display has the
    // length within a fraction of a second for a light song (a heavy one's
    // call is more than that work, and runs once).
    blocks_.search_more(1, SEARCH_WORK_A_BLOCK);
    const Fetch fetched = blocks_.next(out_);
    if (fetched == Fetch::lost) {
        return lost("the player process ended during playback");
    }
    for (size_t at = 0; at < out_.size() && !StopOnSignal::requested(); at += BLOCK_SAMPLES) {
        const size_t n = std::min<size_t>(out_.size() - at, BLOCK_SAMPLES);
        if (!session_.sound.write(out_.data() + at, n)) {
            return sound_failed();
        }
        written_ += n;
    }
    for (const int16_t v : out_) {
        peak_ = std::max(peak_, v < 0 ? -v : static_cast<int>(v));
    }
    if (fetched == Fetch::end) {
        return finish(Ending::finished);
    }
    return std::nullopt;
}

// The display, ten times a second and after every change.
void Playback::redraw() {
    if (!session_.show || (!changed_ && written_ - shown_at_ < SAMPLE_RATE / 10)) {
        return;
    }
    show(paused_ ? "paused" : meter(peak_));
    shown_at_ = written_;
    peak_ = 0;
    changed_ = false;
}

// Pausing lets what was written play out: then all of it is heard.
Step Playback::pause() {
    paused_ = !paused_;
    if (!(paused_ ? session_.sound.pause() : session_.sound.resume())) {
        return sound_failed();
    }
    if (paused_) {
        start_ += written_;
        written_ = 0;
    }
    changed_ = true;
    return std::nullopt;
}

Step Playback::back() {
    const uint64_t at = heard() / BLOCK_SAMPLES;
    return seek(at > SEEK_STEP_BLOCKS ? at - SEEK_STEP_BLOCKS : 0);
}

Step Playback::ahead() {
    return seek(heard() / BLOCK_SAMPLES + SEEK_STEP_BLOCKS);
}

// What was written and not heard yet is dropped: the song goes on from the
// block at once.
Step Playback::seek(uint64_t block) {
    std::string error;
    const Fetch sought = blocks_.seek(block, error);
    if (sought == Fetch::lost) {
        return lost(error);
    }
    if (sought == Fetch::end || blocks_.done()) {
        return finish(Ending::finished); // sought past its end
    }
    session_.sound.drop();
    start_ = blocks_.position() * BLOCK_SAMPLES;
    written_ = 0;
    changed_ = true;
    return std::nullopt;
}

// The song's sample being heard now.
uint64_t Playback::heard() const {
    return start_ + (written_ > latency_ ? written_ - latency_ : 0);
}

// One line, cut to the terminal's width: a line that wrapped could not be
// rewritten in place. The time line gives way first, so that the word at its
// end stays.
void Playback::show(const std::string& tail) {
    const std::vector<uint8_t>& image = song_.prepared.image;
    const int played =
        std::min(read_header(SongBytes{image.data(), image.size()}).count, CHANNEL_COUNT);
    std::string line =
        time_line(blocks_.length(), heard()) + channels_line(played, session_.audible);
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
}

// The display's last line says how the song ended.
Ending Playback::finish(Ending e) {
    if (e == Ending::finished) {
        written_ += latency_; // the end is heard once what is written plays out
    }
    if (session_.show) {
        show(ending_word(e));
        std::fprintf(stderr, "\n");
    }
    return e;
}

// The player process went away: said, unless a stop ended it (then it did
// not answer).
Ending Playback::lost(const std::string& why) {
    if (StopOnSignal::requested()) {
        return finish(Ending::stopped);
    }
    std::fprintf(stderr, "%skvt: %s: %s\n", session_.show ? "\n" : "", song_.prepared.name.c_str(),
                 why.c_str());
    return Ending::lost;
}

Ending Playback::sound_failed() {
    std::fprintf(stderr, "%skvt play: the sound output failed\n", session_.show ? "\n" : "");
    return Ending::failed;
}

// Reads a song for playing; says why not. Its timing, which the display
// shows with any options, is learned as it plays.
bool prepare(const std::string& name, const PlayOptions& options, const PluginLibrary* plugin,
             Song& song) {
    std::string error;
    if (!prepare_song(name, options, plugin, song.prepared, error, true)) {
        std::fprintf(stderr, "kvt: %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Plays the songs of the list one after another; answers kvt play's exit
// code.
int play_list(Session& s, Playlist& list, const PlayOptions& options) {
    int status = 0;
    Ending last = Ending::finished;
    while (!StopOnSignal::requested()) {
        const std::string* name = list.current();
        if (name == nullptr) {
            break;
        }
        Song song;
        if (!prepare(*name, options, s.plugin, song)) {
            status = 1;
            list.drop();
            continue;
        }
        if (!s.open_sound(*name)) {
            return 1;
        }
        last = Playback(s, song).run();
        if (last == Ending::lost) {
            status = 1;
        }
        if (last == Ending::quit || last == Ending::stopped || last == Ending::failed) {
            break;
        }
        if (last == Ending::previous) {
            list.previous();
        } else {
            list.next();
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
    bool recursive = false;
    bool devices = false;
    bool quiet = false;
    bool verbose = false;
    SoundChoice choice;
};

CommandLine play_line(PlayRequest& r) {
    CommandLine line{
        .command = "play",
        .synopsis = {"SONG.kvt|FOLDER|LIST.m3u... [OPTIONS]", "--list-devices"},
        .about =
            "Plays songs on the sound output, one after another. A song that ends plays to "
            "its end; a song that never ends plays its loop twice and fades out over 5 "
            "seconds. A folder stands for its .kvt files in name order, an .m3u or .m3u8 "
            "playlist for the songs on its lines (relative ones from its folder; lines "
            "that start with '#' are comments); an entry that is missing is said and "
            "skipped. The song '-' is "
            "standard input, read once and played with the engine built into kvt. Ctrl-C "
            "stops.\n"
            "Keys on a terminal: space pause and go on, q quit, Left and Right 10 seconds "
            "back and ahead, n and p the next and the previous song, 1 to 6 mute a channel "
            "and bring it back (once one is muted the display shows the channels heard, as 12-456; "
            "the set lasts from song to song).",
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
    add({"-r", nullptr,
         "a folder's songs include those of its folders, in the order of their paths",
         [&r](const char*) { return r.recursive = true; }});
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
    if (request.devices) {
        return list_devices();
    }
    if (names.empty()) {
        std::fputs(usage_text(line).c_str(), stderr);
        return 2;
    }
    PluginLibrary plugin;
    std::string error;
    if (!request.options.engine && !plugin.load(error)) {
        std::fprintf(stderr, "kvt play: %s (--engine plays without it)\n", error.c_str());
        return 1;
    }
    Session s;
    s.plugin = request.options.engine ? nullptr : &plugin;
    s.choice = request.choice;
    s.show = !request.quiet && isatty(STDERR_FILENO) != 0;
    s.audible = request.options.audible;
    s.names = s.show || (request.verbose && !request.quiet);
    Playlist list(list_songs(names, request.recursive), request.shuffle, request.repeat);
    StopOnSignal stop;
    return play_list(s, list, request.options);
}

} // namespace kvt::cli
