// The default sound output of kvt play: mono signed 16-bit samples at
// 44100 Hz through PortAudio, in a build that has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt::cli {

class SoundOutput {
  public:
    // Whether this build of kvt has a sound output at all.
    static const bool built_in;

    SoundOutput() = default;
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;
    ~SoundOutput() { close(); }

    // Opens and starts the default output device; false when there is none.
    bool open();
    // Blocks until the device has room; false when the device failed.
    bool write(const int16_t* samples, size_t count);
    // Lets what was written play out (drain), or drops it.
    void close(bool drain = false);
    // How many samples written are not heard yet.
    uint64_t latency_samples() const { return latency_samples_; }

  private:
    bool initialised_ = false;
    void* stream_ = nullptr; // the library's stream
    uint64_t latency_samples_ = 0;
};

} // namespace kvt::cli
