/*
 * Decides how many samples of a song to keep, then applies that limit and fade to the rendered
 * stream. The plan comes from the song's ending and the options, and the shaper follows it across
 * pushes of any size by counting the samples taken so far.
 */
#include "tools/song_length.h"

#include <algorithm>

namespace kvt::tool {

LengthPlan plan_length(const SongTiming& timing, const LengthOptions& options) {
    LengthPlan plan;
    // An exact length wins over playing forever, and both win over the song's own ending.
    if (options.exact) {
        plan.limit_samples = options.exact_samples;
        return plan;
    }
    if (options.forever) {
        return plan;
    }
    switch (timing.ending) {
    case SongEnding::ends:
        return plan;
    case SongEnding::loops: {
        // A block is 128 samples. Starting at block 10 with 2 loops of 20 blocks gives 50 blocks,
        // or 6400 samples; a fade of 1000 then runs from 6400 to 7400.
        const uint64_t played = timing.loop_start_block + options.loops * timing.loop_blocks;
        plan.limit_samples = played * 128 + options.fade_samples;
        plan.fade_samples = options.fade_samples;
        return plan;
    }
    case SongEnding::undecided:
        break;
    }
    // Capping the fade at the limit keeps the fade's start from falling below zero.
    plan.fade_samples = options.fade_samples < UNDECIDED_LENGTH_SAMPLES ? options.fade_samples
                                                                        : UNDECIDED_LENGTH_SAMPLES;
    plan.limit_samples = UNDECIDED_LENGTH_SAMPLES;
    plan.hold_fade = true;
    return plan;
}

void LengthShaper::push(const int16_t* samples, uint32_t count, std::vector<int16_t>& out) {
    const uint64_t limit = plan_.limit_samples;
    const uint64_t fade_start = limit - plan_.fade_samples;
    // A sample `left` samples before the limit sounds at left / fade of its level.
    auto faded = [&](int16_t sample, uint64_t left) {
        return static_cast<int16_t>(static_cast<int64_t>(sample) * static_cast<int64_t>(left) /
                                    static_cast<int64_t>(plan_.fade_samples));
    };
    // The samples before the fade and the limit go over as they are, at once.
    const uint64_t plain_end = fade_start < limit ? fade_start : limit;
    uint32_t i = 0;
    if (taken_ < plain_end) {
        const uint64_t plain = std::min<uint64_t>(count, plain_end - taken_);
        out.insert(out.end(), samples, samples + plain);
        i = static_cast<uint32_t>(plain);
        taken_ += plain;
    }
    for (; i < count && taken_ < limit; ++i, ++taken_) {
        if (taken_ < fade_start) {
            out.push_back(samples[i]);
        } else if (!plan_.hold_fade) {
            out.push_back(faded(samples[i], limit - taken_));
        } else {
            // Whether these samples need fading is unknown until the limit is reached, so they
            // wait here. With a fade of 4, they then come out at 4/4, 3/4, 2/4 and 1/4.
            held_.push_back(samples[i]);
            if (taken_ + 1 == limit) {
                for (size_t k = 0; k < held_.size(); ++k) {
                    out.push_back(faded(held_[k], plan_.fade_samples - k));
                }
                held_.clear();
            }
        }
    }
}

void LengthShaper::song_ended(std::vector<int16_t>& out) {
    // The song ended before the limit, so the held samples go out at full level. After the limit
    // nothing is held, and this adds nothing.
    out.insert(out.end(), held_.begin(), held_.end());
    held_.clear();
}

} // namespace kvt::tool
