// kvt render: renders songs to files, through the plug-in and one player
// process per song as a host player plays them, or with an engine of its own
// per song inside this process (--engine); several songs at once either way.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/playlist.h"
#include "cli/render_job.h"
#include "host/host.h"

namespace kvt::cli {

using namespace host;
using namespace stream;

namespace {

// The processors this process may run on.
size_t usable_processors() {
    // The affinity mask counts only the processors allowed to this process, which can be fewer
    // than the machine has, as under taskset.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<size_t>(CPU_COUNT(&set));
    }
    // This may answer 0 when the number is not known; render_jobs raises that to one worker.
    return std::thread::hardware_concurrency();
}

// Drops the folders and the last extension: "a/b/tune.v2.kvt" gives "tune.v2". A dot in first
// place is kept, so ".kvt" stays ".kvt" and the stem does not become empty.
std::string stem_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return name;
}

// The progress line, on standard error when that is a terminal.
class Progress {
  public:
    // Keeps a reference to the job list, not a copy, so the list must outlive this object.
    Progress(const std::vector<Job*>& jobs, bool quiet)
        : jobs_(jobs), shown_(!quiet && isatty(STDERR_FILENO) != 0) {}

    void show() {
        if (!shown_) {
            return;
        }
        std::string line;
        if (jobs_.size() == 1) {
            const Job& job = *jobs_[0];
            const uint64_t total = job.total;
            line = "kvt render: " + job.song.name + "  " + format_time(job.samples) + " / " +
                   (total != 0 ? format_time(total) : std::string("?"));
        } else {
            uint64_t samples = 0;
            for (const Job* job : jobs_) {
                samples += job->samples;
            }
            line = "kvt render: " + std::to_string(done_) + " of " + std::to_string(jobs_.size()) +
                   " songs, " + format_time(samples) + " rendered";
        }
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        dirty_ = true;
    }
    void finished_one() { ++done_; }
    void clear() {
        if (dirty_) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
            dirty_ = false;
        }
    }
    // The line as the render ended stays on the terminal.
    void finish() {
        if (shown_ && !StopOnSignal::requested()) {
            show();
            std::fprintf(stderr, "\n");
            std::fflush(stderr);
        } else {
            clear();
        }
    }

  private:
    const std::vector<Job*>& jobs_;
    bool shown_;
    bool dirty_ = false;
    std::atomic<size_t> done_{0};
};

// What the command line asks for.
struct RenderRequest {
    std::vector<std::string> names;
    std::string out;
    std::string dir;
    OutputFormat format = OutputFormat::automatic;
    SampleShape shape;
    PlayOptions options;
    bool quiet = false;     // -q: nothing but errors
    bool verbose = false;   // -v: a line for every file written
    bool recursive = false; // -r: folders' folders too, with -d
    bool stems = false;     // --stems: a file for each channel
};

// In the name -o gives with --stems, the channel's number.
constexpr const char* STEM_MARK = "%c";

// The words of kvt render, read into the request.
CommandLine render_line(RenderRequest& request) {
    CommandLine line{
        .command = "render",
        .synopsis = {"SONG.kvt -o OUT [OPTIONS]", "SONG.kvt... -d DIR [OPTIONS]"},
        .about = "Renders songs to sound files. A song that ends is rendered to its end; a song "
                 "that never ends plays its loop twice and fades out over 5 seconds. The format "
                 "goes by the extension of OUT: .wav, .flac, .ogg (Vorbis), .opus, .mp3, .aiff "
                 "or .raw; --format names it for other names and for standard output. The "
                 "samples are 16-bit, mono at 44100 Hz unless --rate and --channels say "
                 "otherwise. The song '-' is standard input, read once and rendered with the "
                 "engine built into kvt.\n"
                 "On a terminal a progress line shows how far the render is and stays when it "
                 "ends; nothing else is said but errors and notes.",
        .names_suffix = ".kvt",
        .blank_line_before_usage = true,
    };
    auto add = [&line](Option option) { line.options.push_back(std::move(option)); };
    add(word_option("-o", "OUT", "the output file; '-' is standard output", request.out));
    add(word_option("-d", "DIR",
                    "renders every song given into DIR, all at once, each named after its song "
                    "(SONG.wav unless --format says otherwise); DIR is made if it is not there. "
                    "A folder stands for its .kvt files in name order, an .m3u or .m3u8 "
                    "playlist for the songs on its lines, as in kvt play",
                    request.dir));
    add({"--format", "F",
         "wav, flac, ogg (Vorbis), opus, mp3, aiff or raw, in any case (default: by the "
         "extension of OUT; raw for '-' and for a device; wav with -d). Standard output takes "
         "wav or raw. A WAV file past 4 GiB is written as RF64. Raw samples are signed 16-bit "
         "in this machine's byte order",
         [&request](const char* value) {
             return parse_output_format(value, request.format) ||
                    refuse("kvt render: --format takes %s, got '%s'\n", output_format_names, value);
         },
         false, output_format_names});
    for (Option& option : play_options("render", request.options, false)) {
        add(std::move(option));
    }
    for (Option& option : shape_options("render", request.shape)) {
        add(std::move(option));
    }
    add({"--stems", nullptr,
         "a file for each channel the song plays, that channel heard alone, with every other "
         "option as for the mix: with -d named SONG-channelN (SONG-channel1.wav ...), with -o "
         "by a name in which %c stands for the channel's number (-o 'demo-%c.flac'). At "
         "44100 Hz mono without a fade the stems added with 16-bit wrap-around are the mix, "
         "sample for sample; "
         "with --mute or --solo only the channels heard get one",
         [&request](const char*) { return request.stems = true; }});
    add({"-r", nullptr,
         "with -d, a folder's songs include those of its folders, in the order of their paths",
         [&request](const char*) { return request.recursive = true; }});
    add({"-q", nullptr, "nothing but errors: no progress line, no notes",
         [&request](const char*) { return request.quiet = true; }});
    add({"-v", nullptr, "a line for every file written: song, file, length",
         [&request](const char*) { return request.verbose = true; }});
    return line;
}

// The words after "kvt render". Answers -1 when the render goes on, else the
// exit code.
int read_request(int argc, char** argv, RenderRequest& request) {
    const CommandLine line = render_line(request);
    const int status = read_command_line(line, argc, argv, request.names);
    if (status >= 0) {
        return status;
    }
    if (request.out.empty() == request.dir.empty()) {
        std::fprintf(stderr, "kvt render: %s\n",
                     request.out.empty()
                         ? "say where the samples go: -o OUT, or -d DIR for several songs"
                         : "-o and -d do not go together: -o OUT takes one song, -d DIR "
                           "several");
        return 2;
    }
    if (!request.out.empty() && request.names.size() > 1) {
        std::fprintf(stderr, "kvt render: -o takes one song; -d DIR renders several\n");
        return 2;
    }
    if (request.stems && !request.out.empty() && request.out.find(STEM_MARK) == std::string::npos) {
        std::fprintf(stderr,
                     "kvt render: with --stems, -o takes a name in which %s stands for the "
                     "channel's number, such as 'demo-%s.wav'; or -d DIR\n",
                     STEM_MARK, STEM_MARK);
        return 2;
    }
    if (!request.dir.empty()) {
        request.names = list_songs(request.names, request.recursive);
    }
    return -1;
}

// The folder of -d, made unless it is there.
bool make_folder(const std::string& dir) {
    struct stat folder {};
    // An empty dir, as with -o, passes without touching the disk. An existing path is accepted
    // only if it is a folder, and stat follows links, so a link to a folder will do. Only the last
    // part of the path is made: for "a/b", "a" must exist already.
    if (!dir.empty() && mkdir(dir.c_str(), 0777) != 0 &&
        (errno != EEXIST || stat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))) {
        std::fprintf(stderr, "kvt: %s: cannot create the folder: %s\n", dir.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// The file of a song, or of one channel's stem (channel 1 to 6; 0 for the
// whole mix), checked: false, said on standard error, when it cannot be
// written. outputs holds the names already taken.
bool name_output(Job& job, const std::string& name, const RenderRequest& request, int channel,
                 std::set<std::string>& outputs) {
    const std::string number = std::to_string(channel);
    if (request.dir.empty()) {
        job.out = request.out;
        if (channel != 0) {
            job.out.replace(job.out.find(STEM_MARK), std::strlen(STEM_MARK), number);
        }
        job.format = request.format;
    } else {
        job.format = request.format == OutputFormat::automatic ? OutputFormat::wav : request.format;
        job.out = request.dir + "/" + stem_of(name) + (channel != 0 ? "-channel" + number : "") +
                  file_suffix(job.format);
    }
    if (!request.dir.empty() || channel != 0) {
        if (!outputs.insert(job.out).second) {
            std::fprintf(stderr, "kvt: %s: another song is also rendered to %s\n", name.c_str(),
                         job.out.c_str());
            return false;
        }
    }
    if (same_file(job.out, name)) {
        std::fprintf(stderr, "kvt: %s: the samples would be written over the song itself\n",
                     job.out.c_str());
        return false;
    }
    OutputFormat format = OutputFormat::automatic;
    if (!format_for(job.out, job.format, format)) {
        std::fprintf(stderr,
                     "kvt: %s: cannot write: not a known format; the formats are %s (by the "
                     "extension, or --format)\n",
                     job.out.c_str(), output_format_names);
        return false;
    }
    return true;
}

// Checks and times one song and names its output: one job, or with
// --stems one job for each channel the song plays and the channel set
// keeps, heard alone (none for a song that plays none). False, said on
// standard error, when it cannot be rendered.
bool prepare_jobs(const std::string& name, const RenderRequest& request,
                  const PluginLibrary* plugin, std::set<std::string>& outputs,
                  std::vector<std::unique_ptr<Job>>& jobs) {
    PreparedSong song;
    std::string error;
    if (!prepare_song(name, request.options, plugin, song, error)) {
        std::fprintf(stderr, "kvt: %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    std::vector<int> channels = {0};
    if (request.stems) {
        channels.clear();
        const int played = std::min(
            read_header(SongBytes{song.image.data(), song.image.size()}).count, CHANNEL_COUNT);
        for (int c = 1; c <= played; ++c) {
            if ((song.audible >> (c - 1) & 1) != 0) {
                channels.push_back(c);
            }
        }
    }
    std::vector<std::unique_ptr<Job>> song_jobs; // all of them, or none
    for (const int channel : channels) {
        auto job = std::make_unique<Job>();
        job->song = song;
        if (channel != 0) {
            job->song.audible = static_cast<uint8_t>(1u << (channel - 1));
        }
        job->shape = request.shape;
        if (!name_output(*job, name, request, channel, outputs)) {
            return false;
        }
        song_jobs.push_back(std::move(job));
    }
    for (auto& job : song_jobs) {
        jobs.push_back(std::move(job));
    }
    if (channels.empty() && !request.quiet) {
        std::fprintf(stderr, "kvt: %s: no channel heard, so no stems\n", name.c_str());
    }
    return true;
}

// Says the notes of the jobs that have one and have not said it, above the
// progress line.
void say_notes(const std::vector<Job*>& queue, std::vector<bool>& said, Progress& progress) {
    for (size_t j = 0; j < queue.size(); ++j) {
        if (!said[j] && queue[j]->noted.load(std::memory_order_acquire)) {
            progress.clear();
            std::fprintf(stderr, "%s\n", queue[j]->note.c_str());
            said[j] = true;
        }
    }
}

// Renders the jobs, with the progress line, until they are done or a signal
// stops them. A job that fails says so at once; a note (a song whose timing
// is undecided) comes as its render learns it.
void render_jobs(const std::vector<Job*>& queue, const PluginLibrary* plugin,
                 const RenderRequest& request) {
    // As many songs at once as this process may use processors, each with a
    // player process or an engine of its own.
    const size_t workers = std::max<size_t>(1, std::min<size_t>(queue.size(), usable_processors()));
    Progress progress(queue, request.quiet);
    StopOnSignal stop;
    std::atomic<size_t> next{0};
    size_t running = workers;
    std::mutex report;
    std::condition_variable ended;
    std::vector<bool> said(queue.size(), false);
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (size_t j; !StopOnSignal::requested() && (j = next++) < queue.size();) {
                try {
                    render_job(*queue[j], plugin, request.quiet);
                } catch (const std::bad_alloc&) {
                    queue[j]->message = "kvt: " + queue[j]->song.name + ": out of memory";
                } catch (const std::exception& e) {
                    queue[j]->message = "kvt: " + queue[j]->song.name + ": " + e.what();
                }
                progress.finished_one();
                if (!queue[j]->ok || (request.verbose && !request.quiet)) {
                    std::lock_guard guard(report);
                    progress.clear();
                    const Job& job = *queue[j];
                    if (job.ok) {
                        std::fprintf(stderr, "kvt render: %s: %s, %s\n", job.song.name.c_str(),
                                     job.out.c_str(), format_time(job.samples).c_str());
                    } else {
                        std::fprintf(stderr, "%s\n", job.message.c_str());
                    }
                }
            }
            std::lock_guard guard(report);
            --running;
            ended.notify_all();
        });
    }
    {
        // The line shows at once (a short render may end within the first
        // interval), then every 100 ms.
        std::unique_lock lock(report);
        do {
            say_notes(queue, said, progress);
            progress.show();
        } while (
            !ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; }));
    }
    for (std::thread& t : threads) {
        t.join();
    }
    say_notes(queue, said, progress);
    progress.finish();
}

} // namespace

void describe_render(const SeeLine& see) {
    RenderRequest request;
    see(render_line(request));
}

int render_main(int argc, char** argv) {
    RenderRequest request;
    if (const int status = read_request(argc, argv, request); status >= 0) {
        return status;
    }
    PluginLibrary plugin;
    if (!request.options.engine) {
        std::string error;
        if (!plugin.load(error)) {
            std::fprintf(stderr, "kvt render: %s (--engine renders without it)\n", error.c_str());
            return 1;
        }
    }
    if (!make_folder(request.dir)) {
        return 1;
    }
    const PluginLibrary* player = request.options.engine ? nullptr : &plugin;
    std::vector<std::unique_ptr<Job>> jobs;
    int status = 0;
    std::set<std::string> outputs;
    for (const std::string& name : request.names) {
        if (!prepare_jobs(name, request, player, outputs, jobs)) {
            status = 1;
        }
    }
    std::vector<Job*> queue;
    for (auto& job : jobs) {
        queue.push_back(job.get());
    }
    render_jobs(queue, player, request);
    for (const Job* job : queue) {
        if (!job->ok) {
            status = 1;
        }
    }
    return StopOnSignal::requested() ? StopOnSignal::exit_status() : status;
}

} // namespace kvt::cli
