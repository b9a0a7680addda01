// The sound output of kvt play: the engine's signed 16-bit samples, mono at
// 44100 Hz or converted to the shape asked for, through PortAudio, in a
// build that has it, on the default output device or one chosen by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/stream.h"

namespace kvt::cli {

struct SoundChoice {
    std::string device; // "": the default output device
    double latency = 0; // seconds; 0: the device's own choice for steady output
    stream::SampleShape shape;
};

class SoundOutput {
  public:
    // Whether this build of kvt has a sound output at all.
    static const bool built_in;

    SoundOutput() = default;
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;
    ~SoundOutput() { close(); }

    // The names of the output devices, the default one first; false with
    // one line in error when the sound library cannot say.
    static bool device_names(std::vector<std::string>& names, std::string& error);

    // Opens and starts the output device; false with one line in error.
    bool open(const SoundChoice& choice, std::string& error);
    // The engine's samples; blocks until the device has room; false when the
    // device failed.
    bool write(const int16_t* samples, size_t count);
    // Drops what was written and not heard yet, and goes on.
    bool drop();
    // Lets what was written play out and stops; resume() starts again.
    bool pause();
    bool resume();
    // Lets what was written play out (drain), or drops it.
    void close(bool drain = false);
    // How many samples written are not heard yet.
    uint64_t latency_samples() const { return latency_samples_; }

  private:
    bool initialised_ = false;
    void* stream_ = nullptr; // the library's stream
    uint64_t latency_samples_ = 0;
    stream::SampleConverter converter_;
    std::vector<int16_t> converted_;
};

} // namespace kvt::cli
