// The render of one song into its file.
#include "cli/render_job.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace kvt::cli {

using namespace host;
using namespace stream;

namespace {

// What copying a song's blocks into its file came to.
struct Copied {
    uint64_t blocks = 0;       // blocks received
    bool lost = false;         // the player process went away
    bool write_failed = false; // error says why
};

// Once the timing search has decided: the file's length for the progress
// line, and the note for a song whose timing is undecided. Answers whether
// that is done.
bool take_timing(Job& job, const SongPlayback& playback, bool quiet) {
    const LengthShaper& length = playback.length();
    if (!length.plan_known() || (length.search() != nullptr && !length.search()->decided())) {
        return false;
    }
    const uint64_t start = length.plan().start_samples;
    uint64_t end = length.plan().limit_samples;
    if (end == UNLIMITED && length.search() != nullptr) {
        const SongTiming& t = length.search()->info().timing;
        end = t.ending == SongEnding::ends ? t.end_blocks * BLOCK_SAMPLES : 0;
    }
    job.total = end > start ? end - start : 0;
    if (length.search() != nullptr) {
        const SongTiming& t = length.search()->info().timing;
        if (t.ending == SongEnding::undecided && !job.song.length.exact &&
            !job.song.length.forever && !quiet) {
            job.note = "kvt: " + job.song.name + ": neither an end nor a loop found " +
                       search_reach(t) + "; rendering " + format_time(length.plan().limit_samples) +
                       " with a fade (--blocks or --seconds set the length)";
            job.noted.store(true, std::memory_order_release);
        }
    }
    return true;
}

// Copies the song's blocks, shaped to its length, into the file until the
// song ends, its length is reached, a write fails or a signal stops it.
Copied copy_blocks(SongPlayback& playback, SampleWriter& writer, Job& job, bool quiet,
                   std::string& error) {
    Copied copied;
    std::vector<int16_t> out;
    bool timed = false;
    while (!playback.done() && !copied.write_failed && !StopOnSignal::requested()) {
        out.clear();
        const Fetch fetched = playback.next(out);
        timed = timed || take_timing(job, playback, quiet);
        copied.lost = fetched == Fetch::lost;
        if (!out.empty()) {
            copied.write_failed = !writer.write(out.data(), static_cast<uint32_t>(out.size()));
            if (copied.write_failed) {
                error = std::strerror(errno);
            }
            job.samples += out.size();
        }
        if (fetched != Fetch::block) {
            break;
        }
    }
    copied.blocks = playback.position();
    return copied;
}

// At an exact cut (a limit without a fade) the file ends where the first
// frames of a longer render would: a converted file gets its last frames from
// the song's samples past the cut, which are not heard themselves.
void convert_past_cut(SongPlayback& playback, SampleWriter& writer, Copied& copied,
                      std::string& error) {
    if (copied.write_failed || copied.lost || !playback.done() ||
        playback.length().plan().fade_samples != 0 || StopOnSignal::requested()) {
        return;
    }
    writer.cut();
    std::vector<int16_t> past;
    while (writer.past_cut_wanted()) {
        past.clear();
        const Fetch fetched = playback.next_past_limit(past);
        if (fetched != Fetch::block) {
            return; // the song ends: the converter's end gives the rest
        }
        if (!writer.write_past_cut(past.data(), static_cast<uint32_t>(past.size()))) {
            copied.write_failed = true;
            error = std::strerror(errno);
            return;
        }
    }
}

// Finishes the file and says in the job how the render went.
void finish_job(Job& job, SampleWriter& writer, const SongPlayback& playback, const Copied& copied,
                std::string& error) {
    const std::string write_error = error;
    const bool closed = writer.close(error);
    if (copied.write_failed) {
        error = write_error;
    }
    if (copied.write_failed || !closed) {
        job.message =
            "kvt: " + job.out + ": cannot write: " + (error.empty() ? "write failed" : error);
        return;
    }
    if (copied.lost && !StopOnSignal::requested()) {
        job.message = "kvt: " + job.song.name + ": the player process ended during playback; " +
                      job.out + " holds the " + std::to_string(copied.blocks) + " blocks received";
        return;
    }
    if (!playback.done() && StopOnSignal::requested()) {
        job.message = "kvt: " + job.song.name + ": stopped; " + job.out + " holds the " +
                      std::to_string(copied.blocks) + " blocks rendered";
        return;
    }
    job.ok = true;
}

} // namespace

uint64_t longest_samples(const PreparedSong& song) {
    const uint64_t end = song.learned                           ? longest_length(song.length)
                         : song.plan.limit_samples != UNLIMITED ? song.plan.limit_samples
                                                                : 0;
    const uint64_t start = song.plan.start_samples;
    return end > start ? end - start : 0;
}

void render_job(Job& job, const PluginLibrary* plugin, bool quiet) {
    std::string error;
    SongPlayback playback(job.song, plugin);
    const bool opened = playback.open(error) &&
                        playback.seek_sample(job.song.plan.start_samples, error) != Fetch::lost;
    if (!opened && !StopOnSignal::requested()) {
        job.message = "kvt: " + job.song.name + ": " + error;
        return;
    }
    // The file's kind (WAV or RF64) is chosen as it opens: where the longest
    // length the song's timing could give would pass what a WAV file holds
    // (many loops, a high rate), the timing is learned first.
    uint64_t expected = longest_samples(job.song);
    const uint64_t bytes_a_second = uint64_t{job.shape.rate} * job.shape.channels * 2;
    if (opened && job.song.learned &&
        expected / SAMPLE_RATE + 1 > WAV_DATA_LIMIT / bytes_a_second) {
        playback.learn();
        take_timing(job, playback, quiet);
        expected = job.total;
    }
    SampleWriter writer;
    if (!writer.open(job.out, job.format, job.shape, expected, error)) {
        job.message = "kvt: " + job.out + ": cannot write: " + error;
        return;
    }
    Copied copied = opened ? copy_blocks(playback, writer, job, quiet, error) : Copied{};
    if (opened) {
        convert_past_cut(playback, writer, copied, error);
    }
    playback.close(); // closes the song: its player process ends
    finish_job(job, writer, playback, copied, error);
}

} // namespace kvt::cli
