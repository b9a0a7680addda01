#include "cli/sound_output.h"

#ifdef KVT_HAVE_PORTAUDIO

#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <cstdio>

#include "host/host.h"

namespace kvt::cli {

namespace {

// The sound library's back ends report on standard error while they look
// for devices; the tool says what matters in one line of its own.
class QuietStderr {
  public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) {
            dup2(null, STDERR_FILENO);
        }
        if (null >= 0) {
            ::close(null);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int saved_ = -1;
};

} // namespace

const bool SoundOutput::built_in = true;

bool SoundOutput::open() {
    QuietStderr quiet;
    if (Pa_Initialize() != paNoError) {
        return false;
    }
    initialised_ = true;
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    if (device == paNoDevice) {
        return false;
    }
    PaStreamParameters out{};
    out.device = device;
    out.channelCount = 1;
    out.sampleFormat = paInt16;
    out.suggestedLatency = Pa_GetDeviceInfo(device)->defaultHighOutputLatency;
    if (Pa_OpenStream(&stream_, nullptr, &out, host::SAMPLE_RATE, 128, paNoFlag, nullptr,
                      nullptr) != paNoError) {
        stream_ = nullptr;
        return false;
    }
    if (Pa_StartStream(stream_) != paNoError) {
        return false;
    }
    const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
    latency_samples_ =
        info != nullptr ? static_cast<uint64_t>(info->outputLatency * host::SAMPLE_RATE) : 0;
    return true;
}

bool SoundOutput::write(const int16_t* samples, size_t count) {
    const PaError e = Pa_WriteStream(stream_, samples, static_cast<unsigned long>(count));
    return e == paNoError || e == paOutputUnderflowed;
}

// Stopping a stream lets what was written play out; aborting it drops that.
void SoundOutput::close(bool drain) {
    QuietStderr quiet;
    if (stream_ != nullptr) {
        if (drain) {
            Pa_StopStream(stream_);
        } else {
            Pa_AbortStream(stream_);
        }
        Pa_CloseStream(stream_);
        stream_ = nullptr;
    }
    if (initialised_) {
        Pa_Terminate();
        initialised_ = false;
    }
}

} // namespace kvt::cli

#else

namespace kvt::cli {

const bool SoundOutput::built_in = false;

bool SoundOutput::open() {
    return false;
}

bool SoundOutput::write(const int16_t*, size_t) {
    return false;
}

void SoundOutput::close(bool) {}

} // namespace kvt::cli

#endif
