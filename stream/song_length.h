// How long the tool plays a song, and the fade at the end of a song that
// never ends.
//
// A song that ends is played to its end and never faded. A song that loops
// plays its loop a number of times in all and then fades out over a few
// seconds: its intro (loop_start_block blocks) and n passes of the heard
// loop, each counted as long as the first (loop_blocks), then the fade. A
// later pass may take a block more or less than the first, so the fade
// starts within n blocks of the nth pass's end at a constant tempo. An
// exact length (--blocks, --seconds) cuts the song there with no fade, and
// --forever plays until stopped. When the song's timing could not
// be found, it plays for a fixed length with a fade, unless it ends before.
//
// The timing is learned as the song plays: the shaper runs the timing
// search a step between blocks and passes the samples on as they are until
// the search has decided, which is long before the place where the plan it
// gives first changes a sample (the search runs far faster than the
// render); should the song reach that place first, the search is finished
// there and then. So a song starts at once and plays exactly as it would
// with its timing known from the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "stream/song_analysis.h"

namespace kvt::stream {

inline constexpr uint64_t UNLIMITED = UINT64_MAX;

// Length of a song whose timing is undecided: ten minutes, the fade included.
inline constexpr uint64_t UNDECIDED_LENGTH_SAMPLES = 10ull * 60 * SAMPLE_RATE;

// How far the loop search looks before it gives up: 30 minutes (rounded up
// to a whole block, so that it is said as 30:00).
inline constexpr uint64_t TIMING_SEARCH_BLOCKS = (30ull * 60 * SAMPLE_RATE + 127) / 128;

// What one step of the search between two blocks does at least: this many
// sequencer calls, and this much work (a call or an event read is one). A
// call of a light song costs some tens of nanoseconds, so a step keeps the
// search hundreds of blocks ahead of the song; one of six channels at the
// per-tick event bound reads some 24,000 events, and eight calls a block
// keep it ahead there too.
inline constexpr uint64_t SEARCH_STEP_CALLS = 8;
inline constexpr uint64_t SEARCH_STEP_WORK = 1024;

struct LengthOptions {
    uint64_t loops = 2;
    uint64_t fade_samples = uint64_t{5} * SAMPLE_RATE;
    uint64_t exact_samples = 0; // --blocks or --seconds: cut here, no fade
    bool exact = false;
    uint64_t start_samples = 0; // --start: heard from here on; an exact length counts from here

    bool forever = false;
};

struct LengthPlan {
    uint64_t limit_samples = UNLIMITED; // stop after this many samples
    uint64_t fade_samples = 0;          // the last ones of the limit fade out
    bool hold_fade = false;     // the song may still end inside the fade: hold it back until known
    uint64_t start_samples = 0; // what comes before is not heard

    friend bool operator==(const LengthPlan&, const LengthPlan&) = default;
};

LengthPlan plan_length(const SongTiming& timing, const LengthOptions& options);
// The longest limit plan_length gives these options for any timing the
// search can find within TIMING_SEARCH_BLOCKS, UNLIMITED for --forever:
// what a file's size is planned for before the timing is known.
uint64_t longest_length(const LengthOptions& options);

// Applies a plan to the stream of blocks: cuts at the limit and fades the
// samples before it. Samples of the fade are held back while the song may
// still end before the limit; a song that ends is never faded.
class LengthShaper {
  public:
    // Reserves room for a fade that may be held back, so that taking blocks
    // allocates nothing.
    explicit LengthShaper(const LengthPlan& plan);
    // Learns the plan for these options from the song's timing as it goes:
    // at once for an exact length or --forever, else once the search, run a
    // step a block, has decided. With facts, the search runs on a step a
    // block for what else it finds (search()) where the plan does not need
    // it; without, search_more() runs it. image, the song file and its zero
    // byte, must outlive the shaper.
    LengthShaper(const std::vector<uint8_t>& image, const LengthOptions& options,
                 bool facts = false);

    // Back to the first sample, keeping the room reserved.
    void restart();

    // Takes the next block; appends to out what may be written now.
    void push(const int16_t* samples, uint32_t count, std::vector<int16_t>& out);
    // The song ended: appends what was held back, unfaded.
    void song_ended(std::vector<int16_t>& out);
    // The limit has been reached: nothing more is taken.
    bool done() const { return taken_ >= plan_.limit_samples; }
    uint64_t samples_taken() const { return taken_; }
    // Whether samples of the fade are held back.
    bool holding() const { return !held_.empty(); }
    // To a place `taken` samples from the start where nothing was held back.
    void resume_at(uint64_t taken);

    // Whether plan() is the song's own; until then its limit is UNLIMITED.
    bool plan_known() const { return known_; }
    const LengthPlan& plan() const { return plan_; }
    // The search that times the song, null for a shaper made from a plan.
    const TimingSearch* search() const { return search_.get(); }
    // Finishes the search now, and so learns the plan.
    void learn();
    // Runs the search on by at least that many calls and that much work
    // (TimingSearch::advance).
    void search_more(uint64_t calls, uint64_t work);

  private:
    // Until the plan is known: how many samples from the start every plan
    // the search can still give passes on as they are.
    uint64_t unchanged_samples() const;
    // Before the samples up to `end` are taken: a step of the search, or the
    // rest of it where a plan could change them.
    void learn_before(uint64_t end);

    void fade(const int16_t* samples, size_t count, uint64_t first_left,
              std::vector<int16_t>& out) const;

    LengthPlan plan_;
    uint64_t taken_ = 0;
    std::vector<int16_t> held_;
    LengthOptions options_;
    std::unique_ptr<TimingSearch> search_;
    bool known_ = true;
    bool facts_ = false;
};

} // namespace kvt::stream
