#include "stream/song_length.h"

#include <algorithm>

namespace kvt::stream {

namespace {

// a * b + c, or the largest limit there is where that passes 64 bits: a
// length so long is played as if without end, still with its fade.
uint64_t limit_of(uint64_t a, uint64_t b, uint64_t c) {
    constexpr uint64_t LONGEST = UNLIMITED - 1;
    if (b != 0 && a > LONGEST / b) {
        return LONGEST;
    }
    return a * b > LONGEST - c ? LONGEST : a * b + c;
}

} // namespace

LengthPlan plan_length(const SongTiming& timing, const LengthOptions& options) {
    LengthPlan plan;
    plan.start_samples = options.start_samples;
    if (options.exact) {
        plan.limit_samples = options.start_samples + options.exact_samples;
        return plan;
    }
    if (options.forever) {
        return plan;
    }
    switch (timing.ending) {
    case SongEnding::ends:
        return plan;
    case SongEnding::loops: {
        const uint64_t played =
            limit_of(options.loops, timing.loop_blocks, timing.loop_start_block);
        plan.fade_samples = std::min(options.fade_samples, UNLIMITED - 1);
        plan.limit_samples = limit_of(played, 128, plan.fade_samples);
        return plan;
    }
    case SongEnding::undecided:
        break;
    }
    plan.fade_samples = options.fade_samples < UNDECIDED_LENGTH_SAMPLES ? options.fade_samples
                                                                        : UNDECIDED_LENGTH_SAMPLES;
    plan.limit_samples = UNDECIDED_LENGTH_SAMPLES;
    plan.hold_fade = true;
    return plan;
}

// A song that ends ends within the search, and a loop's first pass ends
// there too: the longest plays n passes of a loop as long as the search.
uint64_t longest_length(const LengthOptions& options) {
    SongTiming longest;
    longest.ending = SongEnding::loops;
    longest.loop_blocks = TIMING_SEARCH_BLOCKS;
    const uint64_t limit = plan_length(longest, options).limit_samples;
    if (limit == UNLIMITED || options.exact) {
        return limit;
    }
    return std::max({limit, TIMING_SEARCH_BLOCKS * BLOCK_SAMPLES, UNDECIDED_LENGTH_SAMPLES});
}

LengthShaper::LengthShaper(const LengthPlan& plan) : plan_(plan) {
    // A held fade is at most the ten minutes of an undecided song's length.
    if (plan.hold_fade) {
        held_.reserve(static_cast<size_t>(plan.fade_samples));
    }
}

// Until the plan is known the song is shaped as one that ends: it is cut
// nowhere and never faded.
LengthShaper::LengthShaper(const std::vector<uint8_t>& image, const LengthOptions& options,
                           bool facts)
    : plan_(plan_length(SongTiming{.ending = SongEnding::ends}, options)), options_(options),
      search_(std::make_unique<TimingSearch>(image, TIMING_SEARCH_BLOCKS)),
      known_(options.exact || options.forever), facts_(facts) {
    if (!known_) {
        // Room for the fade an undecided song holds back.
        held_.reserve(
            static_cast<size_t>(std::min(options.fade_samples, UNDECIDED_LENGTH_SAMPLES)));
    }
}

void LengthShaper::search_more(uint64_t calls, uint64_t work) {
    if (search_ != nullptr) {
        search_->advance(calls, work);
        if (!known_ && search_->decided()) {
            plan_ = plan_length(search_->info().timing, options_);
            known_ = true;
        }
    }
}

void LengthShaper::learn() {
    if (search_ != nullptr) {
        search_->finish();
        learn_before(0);
    }
}

// While the search has not decided, no plan changes a sample before the
// earlier of two places: where the heard loop's first pass may end at the
// earliest (a song that loops is faded or cut after a pass at least), and
// where an undecided song's fade starts. A song that ends is never cut.
uint64_t LengthShaper::unchanged_samples() const {
    if (known_) {
        return UNLIMITED;
    }
    const uint64_t undecided_fade =
        UNDECIDED_LENGTH_SAMPLES - std::min(options_.fade_samples, UNDECIDED_LENGTH_SAMPLES);
    const uint64_t loop_end = search_->earliest_loop_end();
    return loop_end > undecided_fade / BLOCK_SAMPLES ? undecided_fade : loop_end * BLOCK_SAMPLES;
}

void LengthShaper::learn_before(uint64_t end) {
    if (!search_->decided()) {
        search_->advance(SEARCH_STEP_CALLS, SEARCH_STEP_WORK);
    }
    if (!known_ && !search_->decided() && end > unchanged_samples()) {
        search_->finish();
    }
    if (!known_ && search_->decided()) {
        plan_ = plan_length(search_->info().timing, options_);
        known_ = true;
    }
}

void LengthShaper::restart() {
    taken_ = 0;
    held_.clear();
}

void LengthShaper::resume_at(uint64_t taken) {
    taken_ = taken;
    held_.clear();
}

void LengthShaper::push(const int16_t* samples, uint32_t count, std::vector<int16_t>& out) {
    if (search_ != nullptr && !search_->decided() && (!known_ || facts_)) {
        learn_before(taken_ + count);
    }
    const uint64_t limit = plan_.limit_samples;
    const uint64_t fade_start = limit - plan_.fade_samples;
    const uint64_t take = std::min<uint64_t>(count, limit - std::min(taken_, limit));
    const int16_t* const end = samples + take;
    // Before the fade: the samples go as they are, the whole run at once.
    if (taken_ < fade_start) {
        const uint64_t run = std::min<uint64_t>(take, fade_start - taken_);
        out.insert(out.end(), samples, samples + run);
        samples += run;
        taken_ += run;
    }
    if (samples == end) {
        return;
    }
    // In the fade: held back as they are while the song may still end before
    // the limit, and faded once it is known not to.
    if (plan_.hold_fade) {
        held_.insert(held_.end(), samples, end);
        taken_ += static_cast<uint64_t>(end - samples);
        if (taken_ == limit) {
            fade(held_.data(), held_.size(), plan_.fade_samples, out);
            held_.clear();
        }
        return;
    }
    fade(samples, static_cast<size_t>(end - samples), limit - taken_, out);
    taken_ += static_cast<uint64_t>(end - samples);
}

// Appends count samples faded out: a sample `left` samples before the limit
// sounds at left / fade of its level, the first of them `first_left` before it.
void LengthShaper::fade(const int16_t* samples, size_t count, uint64_t first_left,
                        std::vector<int16_t>& out) const {
    const auto fade = static_cast<int64_t>(plan_.fade_samples);
    auto left = static_cast<int64_t>(first_left);
    for (size_t i = 0; i < count; ++i, --left) {
        out.push_back(static_cast<int16_t>(static_cast<int64_t>(samples[i]) * left / fade));
    }
}

void LengthShaper::song_ended(std::vector<int16_t>& out) {
    out.insert(out.end(), held_.begin(), held_.end());
    held_.clear();
}

} // namespace kvt::stream
