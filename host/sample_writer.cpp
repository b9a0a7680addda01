#include "host/sample_writer.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#ifdef KVT_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace kvt::host {

bool ends_with_ignoring_case(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    return strcasecmp(text.c_str() + text.size() - suffix.size(), suffix.c_str()) == 0;
}

bool parse_output_format(const std::string& text, OutputFormat& format) {
    if (text == "wav") {
        format = OutputFormat::wav;
    } else if (text == "flac") {
        format = OutputFormat::flac;
    } else if (text == "raw") {
        format = OutputFormat::raw;
    } else {
        return false;
    }
    return true;
}

OutputFormat format_for(const std::string& path, OutputFormat requested) {
    if (requested != OutputFormat::automatic) {
        return requested;
    }
    if (path != "-" && ends_with_ignoring_case(path, ".wav")) {
        return OutputFormat::wav;
    }
    if (path != "-" && ends_with_ignoring_case(path, ".flac")) {
        return OutputFormat::flac;
    }
    return OutputFormat::raw;
}

const char* file_suffix(OutputFormat format) {
    switch (format) {
    case OutputFormat::wav:
        return ".wav";
    case OutputFormat::flac:
        return ".flac";
    case OutputFormat::automatic:
    case OutputFormat::raw:
        break;
    }
    return ".raw";
}

SampleWriter::~SampleWriter() {
    std::string ignored;
    close(ignored);
}

bool SampleWriter::open(const std::string& path, OutputFormat requested, std::string& error) {
    path_ = path;
    const OutputFormat format = format_for(path, requested);
    if (path == "-") {
        return open_standard_output(format, error);
    }
    if (format == OutputFormat::raw) {
        return open_raw_file(path, error);
    }
#ifdef KVT_HAVE_SNDFILE
    return open_sound_file(path, format, error);
#else
    // Without the sound file library WAV files are written here; FLAC needs
    // the library.
    if (format == OutputFormat::wav) {
        return open_raw_file(path, error) && start_wav_stream(0, error);
    }
    error = "this build writes no FLAC files (no sound file library)";
    return false;
#endif
}

bool SampleWriter::open_standard_output(OutputFormat format, std::string& error) {
    if (format == OutputFormat::flac) {
        error = "FLAC goes to files only; use --format wav or raw for standard output";
        return false;
    }
    raw_ = stdout;
    raw_is_stdout_ = true;
    if (format != OutputFormat::wav) {
        return true;
    }
    // The header is written again where it starts, which need not be the
    // start of the file; a file opened for appending puts every write at its
    // end, so there it stays as it is.
    const long at = std::ftell(stdout);
    const int flags = fcntl(fileno(stdout), F_GETFL);
    return start_wav_stream(at >= 0 && flags >= 0 && (flags & O_APPEND) == 0 ? at : -1, error);
}

bool SampleWriter::open_raw_file(const std::string& path, std::string& error) {
    raw_ = std::fopen(path.c_str(), "wb");
    if (raw_ == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool SampleWriter::start_wav_stream(long start, std::string& error) {
    stream_bytes_ = 0;
    wav_stream_ = true;
    stream_start_ = start;
    if (!write_wav_header(0xFFFFFFFFu - 36)) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

#ifdef KVT_HAVE_SNDFILE
bool SampleWriter::open_sound_file(const std::string& path, OutputFormat format,
                                   std::string& error) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = format == OutputFormat::wav ? (SF_FORMAT_WAV | SF_FORMAT_PCM_16)
                                              : (SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        error = sf_strerror(nullptr);
        return false;
    }
    sound_file_ = f;
    return true;
}
#endif

// The 44-byte header of a mono 16-bit 44100 Hz WAV stream, numbers
// little-endian.
bool SampleWriter::write_wav_header(uint32_t data_bytes) {
    uint8_t h[44];
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            h[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    auto put16 = [&](int at, uint32_t v) {
        h[at] = static_cast<uint8_t>(v);
        h[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    std::memcpy(h, "RIFF", 4);
    put32(4, data_bytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);         // PCM
    put16(22, 1);         // mono
    put32(24, 44100);     // samples per second
    put32(28, 44100 * 2); // bytes per second
    put16(32, 2);         // bytes per frame
    put16(34, 16);        // bits per sample
    std::memcpy(h + 36, "data", 4);
    put32(40, data_bytes);
    return std::fwrite(h, 1, sizeof h, raw_) == sizeof h;
}

bool SampleWriter::write(const int16_t* samples, uint32_t count) {
#ifdef KVT_HAVE_SNDFILE
    if (sound_file_ != nullptr) {
        return sf_write_short(static_cast<SNDFILE*>(sound_file_), samples, count) == count;
    }
#endif
    if (raw_ == nullptr) {
        return false;
    }
    if (wav_stream_) {
        // WAV samples are little-endian whatever the machine.
        uint8_t bytes[2 * 128];
        uint32_t done = 0;
        while (done < count) {
            const uint32_t n = count - done < 128 ? count - done : 128;
            for (size_t i = 0; i < n; ++i) {
                const auto v = static_cast<uint16_t>(samples[done + i]);
                bytes[2 * i] = static_cast<uint8_t>(v);
                bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
            }
            if (std::fwrite(bytes, 2, n, raw_) != n) {
                return false;
            }
            done += n;
        }
        stream_bytes_ += 2ull * count;
        return true;
    }
    return std::fwrite(samples, sizeof *samples, count, raw_) == count;
}

bool SampleWriter::close(std::string& error) {
    bool ok = true;
#ifdef KVT_HAVE_SNDFILE
    if (sound_file_ != nullptr) {
        if (sf_close(static_cast<SNDFILE*>(sound_file_)) != 0) {
            error = "cannot finish the sound file";
            ok = false;
        }
        sound_file_ = nullptr;
    }
#endif
    if (raw_ != nullptr) {
        // The file can be written again where the stream starts: the sizes
        // are filled in. They count what reached the file: after a failed
        // write (a full disk) the C library drops what it had buffered.
        struct stat info {};
        const bool flushed = std::fflush(raw_) == 0;
        if (wav_stream_ && stream_start_ >= 0 && fstat(fileno(raw_), &info) == 0 &&
            info.st_size >= stream_start_ + 44) {
            const auto on_file = static_cast<uint64_t>(info.st_size - stream_start_ - 44);
            const uint64_t data = (on_file < stream_bytes_ ? on_file : stream_bytes_) & ~1ull;
            if (data <= 0xFFFFFFFFu - 36 && std::fseek(raw_, stream_start_, SEEK_SET) == 0) {
                ok = write_wav_header(static_cast<uint32_t>(data)) &&
                     std::fseek(raw_, 0, SEEK_END) == 0;
            }
        }
        ok = flushed && ok;
        if (raw_is_stdout_) {
            ok = std::fflush(raw_) == 0 && ok;
        } else {
            ok = std::fclose(raw_) == 0 && ok;
        }
        if (!ok && error.empty()) {
            error = std::strerror(errno);
        }
        raw_ = nullptr;
        wav_stream_ = false;
    }
    return ok;
}

} // namespace kvt::host
