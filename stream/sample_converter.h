// The shape of the samples a file or the sound output gets: the engine's
// 44100 Hz mono as they are, or another rate (in a build that has libsoxr:
// 48000 Hz through this folder's own filter, any other through libsoxr) and
// two channels alike, the second a copy of the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "stream/polyphase_48000.h"

namespace kvt::stream {

struct SampleShape {
    uint32_t rate = SAMPLE_RATE; // frames per second
    uint32_t channels = 1;       // 1 or 2, the same samples in both
};

// Whether this build converts sample rates (it has libsoxr).
extern const bool converts_rates;

class SampleConverter {
  public:
    SampleConverter() = default;
    SampleConverter(const SampleConverter&) = delete;
    SampleConverter& operator=(const SampleConverter&) = delete;
    ~SampleConverter();

    // False with the reason when the rate cannot be converted to.
    bool open(const SampleShape& shape, std::string& error);
    const SampleShape& shape() const { return shape_; }
    // Whether the samples go out as they are.
    bool unchanged() const { return shape_.rate == SAMPLE_RATE && shape_.channels == 1; }
    // The frames that many engine samples become (rounded to the nearest),
    // exact for every count; UINT64_MAX where they would not fit in 64 bits.
    uint64_t frames_for(uint64_t samples) const;
    // The engine samples converted, interleaved, appended to out.
    void convert(const int16_t* samples, size_t count, std::vector<int16_t>& out);
    // What the resampler still holds, at the end of the samples.
    void finish(std::vector<int16_t>& out);

  private:
    void add_frames(const int16_t* frames, size_t count, std::vector<int16_t>& out) const;

    SampleShape shape_;
    std::unique_ptr<Polyphase48000> polyphase_;  // at 48000 Hz
    std::vector<int16_t> frames_;                // its frames before the copy to two channels
    [[maybe_unused]] void* resampler_ = nullptr; // unused in a build without libsoxr
};

} // namespace kvt::stream
