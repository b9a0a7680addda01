#include "cli/sound_output.h"

#ifdef KVT_HAVE_PORTAUDIO

#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"

namespace kvt::cli {

namespace {

// The sound library's back ends report on standard error while they look
// for devices; the tool says what matters in one line of its own.
class QuietStderr {
  public:
    QuietStderr() {
        // Text still in the buffer has to reach the real standard error before the descriptor is
        // switched.
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Without a saved descriptor there would be no way back, so standard error is then left
        // alone.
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
    // A copy would restore and close the same saved descriptor a second time.
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int saved_ = -1;
};

// Starts the sound library for the time of one object.
class SoundLibrary {
  public:
    SoundLibrary() {
        QuietStderr quiet;
        error_ = Pa_Initialize();
    }
    ~SoundLibrary() {
        // PortAudio wants one Pa_Terminate for each Pa_Initialize that succeeded, and none for one
        // that failed.
        if (error_ == paNoError) {
            QuietStderr quiet;
            Pa_Terminate();
        }
    }
    SoundLibrary(const SoundLibrary&) = delete;
    SoundLibrary& operator=(const SoundLibrary&) = delete;

    // paNoError, or why the library did not start.
    PaError error() const { return error_; }

  private:
    PaError error_;
};

std::string library_failed(PaError e) {
    return std::string("the sound library cannot start: ") + Pa_GetErrorText(e);
}

// The output device named: the one of that name, or else the only one whose
// name holds it.
PaDeviceIndex find_device(const std::string& name, std::string& error) {
    if (name.empty()) {
        const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
        if (device == paNoDevice) {
            error = "no sound output device";
        }
        return device;
    }
    PaDeviceIndex found = paNoDevice;
    int holding = 0;
    // A failed count is negative, so the loop does not run and the search ends as nothing found.
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info == nullptr || info->maxOutputChannels < 1) {
            continue;
        }
        // The full name wins at once over partial matches already counted: with devices "USB
        // Audio" and "USB", the name "USB" picks the second.
        if (name == info->name) {
            return i;
        }
        if (std::strstr(info->name, name.c_str()) != nullptr) {
            found = i;
            ++holding;
        }
    }
    // found holds the last partial match, which is an answer only when it was the only one.
    if (holding == 1) {
        return found;
    }
    error =
        std::string(holding == 0 ? "no sound output device" : "more than one sound output device") +
        " named '" + name + "' ('kvt play --list-devices' lists them)";
    return paNoDevice;
}

} // namespace

const bool SoundOutput::built_in = true;

bool SoundOutput::device_names(std::vector<std::string>& names, std::string& error) {
    SoundLibrary library;
    if (library.error() != paNoError) {
        error = library_failed(library.error());
        return false;
    }
    QuietStderr quiet;
    const PaDeviceIndex default_device = Pa_GetDefaultOutputDevice();
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info != nullptr && info->maxOutputChannels > 0) {
            // The default device goes to the front and the others keep their order: A, B, C with B
            // as default gives B, A, C. The names are copied, as the library's own strings do not
            // outlive it.
            names.insert(i == default_device ? names.begin() : names.end(), info->name);
        }
    }
    return true;
}

bool SoundOutput::open(const SoundChoice& choice, std::string& error) {
    QuietStderr quiet;
    if (const PaError e = Pa_Initialize(); e != paNoError) {
        error = library_failed(e);
        return false;
    }
    initialised_ = true;
    if (!converter_.open(choice.shape, error)) {
        return false;
    }
    const PaDeviceIndex device = find_device(choice.device, error);
    if (device == paNoDevice) {
        return false;
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters out{};
    out.device = device;
    out.channelCount = static_cast<int>(choice.shape.channels);
    out.sampleFormat = paInt16;
    out.suggestedLatency = choice.latency > 0 ? choice.latency : info->defaultHighOutputLatency;
    PaError e =
        Pa_OpenStream(&stream_, nullptr, &out, choice.shape.rate, 128, paNoFlag, nullptr, nullptr);
    if (e != paNoError) {
        stream_ = nullptr;
    } else {
        e = Pa_StartStream(stream_);
    }
    if (e != paNoError) {
        error = std::string("the sound output '") + info->name +
                "' cannot be opened: " + Pa_GetErrorText(e);
        return false;
    }
    const PaStreamInfo* stream = Pa_GetStreamInfo(stream_);
    latency_samples_ =
        stream != nullptr ? static_cast<uint64_t>(stream->outputLatency * SAMPLE_RATE) : 0;
    return true;
}

bool SoundOutput::drop() {
    QuietStderr quiet;
    // Aborting discards the waiting samples but keeps the stream open, so it can be started again
    // at once.
    return Pa_AbortStream(stream_) == paNoError && Pa_StartStream(stream_) == paNoError;
}

bool SoundOutput::pause() {
    QuietStderr quiet;
    return Pa_StopStream(stream_) == paNoError;
}

bool SoundOutput::resume() {
    QuietStderr quiet;
    return Pa_StartStream(stream_) == paNoError;
}

bool SoundOutput::write(const int16_t* samples, size_t count) {
    if (!converter_.unchanged()) {
        converted_.clear();
        converter_.convert(samples, count, converted_);
        samples = converted_.data();
        // PortAudio counts frames, one sample for each channel: 256 converted values in stereo are
        // 128 frames.
        count = converted_.size() / converter_.shape().channels;
    }
    const PaError e = Pa_WriteStream(stream_, samples, static_cast<unsigned long>(count));
    // An underflow means the device ran dry before this write; the samples were still taken, so it
    // is a gap in the sound and not a failure.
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
        // Cleared so that a second close(), such as the destructor's, does nothing.
        stream_ = nullptr;
    }
    if (initialised_) {
        Pa_Terminate();
        initialised_ = false;
    }
}

} // namespace kvt::cli

#else

#include <string>
#include <vector>

namespace kvt::cli {

const bool SoundOutput::built_in = false;

bool SoundOutput::device_names(std::vector<std::string>&, std::string& error) {
    error = "this build of kvt has no sound output (built without PortAudio)";
    return false;
}

bool SoundOutput::open(const SoundChoice&, std::string& error) {
    error = "this build of kvt has no sound output (built without PortAudio)";
    return false;
}

bool SoundOutput::drop() {
    return false;
}

bool SoundOutput::pause() {
    return false;
}

bool SoundOutput::resume() {
    return false;
}

bool SoundOutput::write(const int16_t*, size_t) {
    return false;
}

// open() never succeeds in this build, so there is nothing to release.
void SoundOutput::close(bool) {}

} // namespace kvt::cli

#endif
