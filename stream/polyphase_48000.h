// 44100 Hz to 48000 Hz, the rate most sound outputs run at, by one fixed
// ratio: 160 output frames for every 147 engine samples, each frame a
// weighted sum of the 64 samples around its time (a windowed-sinc filter
// in 160 phases, one set of weights for each place of a frame between two
// samples). Floating point in a fixed order, no fused multiply-adds: the same
// samples on every run and every processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvt::stream {

class Polyphase48000 {
  public:
    Polyphase48000();
    // The samples converted, appended to out.
    void convert(const int16_t* samples, size_t count, std::vector<int16_t>& out);
    // The frames still due at the end of the samples: as many as the samples
    // make in all, rounded to the nearest (their time at 48000 Hz).
    void finish(std::vector<int16_t>& out);

    static constexpr uint32_t UP = 160;   // frames ...
    static constexpr uint32_t DOWN = 147; // ... for that many samples
    static constexpr size_t TAPS = 64;    // samples in each frame's sum

  private:
    void make(uint64_t limit, std::vector<int16_t>& out);

    // The samples still needed, from the first sample of the next frame's
    // sum on (at the start, TAPS / 2 - 1 silent samples before the first).
    std::vector<float> held_;
    uint64_t taken_ = 0; // samples converted
    uint64_t made_ = 0;  // frames made
};

} // namespace kvt::stream
