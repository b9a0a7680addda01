#include "host/sample_writer.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef KVT_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace kvt::host {

using namespace stream;

namespace {

struct FormatName {
    OutputFormat format;
    const char* name;   // for --format and in messages
    const char* suffix; // the extension that chooses it
};

// An extension is matched without its dot against name, not against suffix, so the two must agree
// in each row: "song.FLAC" yields "FLAC", which matches "flac" in any case.
constexpr FormatName FORMAT_NAMES[] = {
    {OutputFormat::wav, "wav", ".wav"}, {OutputFormat::flac, "flac", ".flac"},
    {OutputFormat::ogg, "ogg", ".ogg"}, {OutputFormat::opus, "opus", ".opus"},
    {OutputFormat::mp3, "mp3", ".mp3"}, {OutputFormat::aiff, "aiff", ".aiff"},
    {OutputFormat::raw, "raw", ".raw"},
};

const FormatName& name_of(OutputFormat format) {
    for (const FormatName& f : FORMAT_NAMES) {
        if (f.format == format) {
            return f;
        }
    }
    // Only automatic has no row and ends up here. The index means raw by position, so a row
    // inserted before it must change the number.
    return FORMAT_NAMES[6];
}

} // namespace

// Kept by hand: a format added to the table has to be added here too, or error messages will not
// list it.
const char* const output_format_names = "wav, flac, ogg, opus, mp3, aiff, raw";

bool parse_output_format(const std::string& text, OutputFormat& format) {
    for (const FormatName& f : FORMAT_NAMES) {
        if (strcasecmp(text.c_str(), f.name) == 0) {
            format = f.format;
            return true;
        }
    }
    return false;
}

// An explicit request wins without a look at the path. When the result is false, format has been
// left at raw.
bool format_for(const std::string& path, OutputFormat requested, OutputFormat& format) {
    struct stat info {};
    format = requested;
    if (requested != OutputFormat::automatic) {
        return true;
    }
    format = OutputFormat::raw;
    if (path == "-" || (stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode))) {
        return true;
    }
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: in "songs.v2/take" the dot is at 5 and the
    // slash at 8, so the name has no extension and is refused.
    const size_t slash = path.rfind('/');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
           parse_output_format(path.substr(dot + 1), format);
}

const char* file_suffix(OutputFormat format) {
    return name_of(format).suffix;
}

// A destructor has no way to report a failure, so a caller that needs to know whether the file was
// finished must call close() itself.
SampleWriter::~SampleWriter() {
    std::string ignored;
    close(ignored);
}

bool SampleWriter::open(const std::string& path, OutputFormat requested, const SampleShape& shape,
                        uint64_t expected_samples, std::string& error) {
    path_ = path;
    OutputFormat format = OutputFormat::raw;
    if (!format_for(path, requested, format)) {
        error = std::string("not a known format; the formats are ") + output_format_names +
                " (by the extension, or --format)";
        return false;
    }
#ifndef KVT_HAVE_SNDFILE
    // Without the sound file library only WAV and raw samples are written.
    if (format != OutputFormat::wav && format != OutputFormat::raw && path != "-") {
        error = std::string("this build writes no ") +
                (format == OutputFormat::flac ? "FLAC" : name_of(format).name) +
                " files (no sound file library)";
        return false;
    }
#endif
    SampleShape file_shape = shape;
    if (format == OutputFormat::opus && file_shape.rate == SAMPLE_RATE) {
        file_shape.rate = 48000;
    }
    if (!converter_.open(file_shape, error)) {
        return false;
    }
    const uint64_t expected_bytes =
        2ull * file_shape.channels * converter_.frames_for(expected_samples);
    if (path == "-") {
        return open_standard_output(format, error);
    }
    if (format == OutputFormat::raw) {
        return open_raw_file(path, error);
    }
    const bool rf64 = format == OutputFormat::wav && wav_needs_rf64(expected_bytes, wav_limit_);
#ifdef KVT_HAVE_SNDFILE
    return open_sound_file(path, format, rf64, error);
#else
    // Without the sound file library WAV files are written here, up to the
    // WAV limit; the other formats need the library.
    if (format == OutputFormat::wav && !rf64) {
        return open_raw_file(path, error) && start_wav_stream(0, error);
    }
    error = "this build writes no WAV files past 4 GiB (no sound file library)";
    return false;
#endif
}

bool SampleWriter::open_standard_output(OutputFormat format, std::string& error) {
    if (format != OutputFormat::wav && format != OutputFormat::raw) {
        error = std::string(format == OutputFormat::flac ? "FLAC" : name_of(format).name) +
                " goes to files only; use --format wav or raw for standard output";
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
    // A start of -1 tells close() to leave the first header as it is; ftell gives -1 on a pipe.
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
    if (!raw_is_stdout_) {
        wav_bytes_left_ = wav_limit_;
    }
    stream_start_ = start;
    if (!write_wav_header(0xFFFFFFFFu - 36)) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

#ifdef KVT_HAVE_SNDFILE
bool SampleWriter::open_sound_file(const std::string& path, OutputFormat format, bool rf64,
                                   std::string& error) {
    SF_INFO info{};
    switch (format) {
    case OutputFormat::flac:
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        break;
    case OutputFormat::ogg:
        info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        break;
    case OutputFormat::opus:
        info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS;
        break;
    case OutputFormat::mp3:
        info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        break;
    case OutputFormat::aiff:
        info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
        break;
    default:
        info.format = (rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
        if (!rf64) {
            wav_bytes_left_ = wav_limit_;
        }
        break;
    }
    const SampleShape& shape = converter_.shape();
    info.samplerate = static_cast<int>(shape.rate);
    info.channels = static_cast<int>(shape.channels);
    if (format == OutputFormat::opus && shape.rate != 8000 && shape.rate != 12000 &&
        shape.rate != 16000 && shape.rate != 24000 && shape.rate != 48000) {
        error = "Opus files take 8000, 12000, 16000, 24000 or 48000 Hz";
        return false;
    }
    if (sf_format_check(&info) == 0) {
        error = std::string("this build's sound file library writes no ") + name_of(format).name +
                " files";
        return false;
    }
    // The library's own messages are not shown: the reason is the system's.
    errno = 0;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        error = errno != 0 ? std::strerror(errno) : "the sound file library refused it";
        return false;
    }
    sound_file_ = f;
    return true;
}
#endif

// The 44-byte header of a 16-bit WAV stream in the file's shape, numbers
// little-endian.
bool SampleWriter::write_wav_header(uint32_t data_bytes) {
    uint8_t h[44];
    // Shifting makes the byte order independent of the machine: 44100 is 0xAC44 and is stored as
    // 44 AC 00 00.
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
    // The RIFF size leaves out its own first 8 bytes, so 36 of the 44 header bytes count: 1000
    // data bytes give 1036.
    put32(4, data_bytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1); // PCM
    const SampleShape& shape = converter_.shape();
    put16(22, shape.channels);
    put32(24, shape.rate);                      // frames per second
    // Stereo at 44100 Hz gives 176400 bytes per second and 4 bytes per frame.
    put32(28, shape.rate * 2 * shape.channels); // bytes per second
    put16(32, 2 * shape.channels);              // bytes per frame
    put16(34, 16);                              // bits per sample
    std::memcpy(h + 36, "data", 4);
    put32(40, data_bytes);
    return std::fwrite(h, 1, sizeof h, raw_) == sizeof h;
}

bool SampleWriter::write(const int16_t* samples, uint32_t count) {
    if (converter_.unchanged()) {
        return write_samples(samples, count);
    }
    samples_in_ += count;
    converted_.clear();
    converter_.convert(samples, count, converted_);
    return write_converted();
}

void SampleWriter::cut() {
    cut_frames_ = converter_.frames_for(samples_in_);
}

bool SampleWriter::past_cut_wanted() const {
    return !converter_.unchanged() && frames_out_ < cut_frames_ &&
           (raw_ != nullptr || sound_file_ != nullptr);
}

bool SampleWriter::write_past_cut(const int16_t* samples, uint32_t count) {
    converted_.clear();
    converter_.convert(samples, count, converted_);
    return write_converted();
}

bool SampleWriter::write_converted() {
    const uint32_t channels = converter_.shape().channels;
    const uint64_t frames =
        std::min<uint64_t>(converted_.size() / channels, cut_frames_ - frames_out_);
    frames_out_ += frames;
    return write_samples(converted_.data(), static_cast<size_t>(frames * channels));
}

bool SampleWriter::write_samples(const int16_t* samples, size_t count) {
    if (2ull * count > wav_bytes_left_) {
        errno = EFBIG;
        return false;
    }
    wav_bytes_left_ -= 2ull * count;
    if (count == 0) {
        return true; // a converter that gave nothing yet: samples may be null
    }
#ifdef KVT_HAVE_SNDFILE
    if (sound_file_ != nullptr) {
        return sf_write_short(static_cast<SNDFILE*>(sound_file_), samples,
                              static_cast<sf_count_t>(count)) == static_cast<sf_count_t>(count);
    }
#endif
    if (raw_ == nullptr) {
        return false;
    }
    if (wav_stream_) {
        // WAV samples are little-endian whatever the machine.
        const size_t at = piece_.size();
        piece_.resize(at + 2 * count);
        uint8_t* bytes = piece_.data() + at;
        for (size_t i = 0; i < count; ++i) {
            const auto v = static_cast<uint16_t>(samples[i]);
            bytes[2 * i] = static_cast<uint8_t>(v);
            bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        stream_bytes_ += 2ull * count;
    } else {
        const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
        piece_.insert(piece_.end(), bytes, bytes + 2 * count);
    }
    return piece_.size() < PIECE_BYTES || put_piece();
}

bool SampleWriter::put_piece() {
    const bool ok =
        piece_.empty() || std::fwrite(piece_.data(), 1, piece_.size(), raw_) == piece_.size();
    piece_.clear();
    return ok;
}

bool SampleWriter::close(std::string& error) {
    bool ok = true;
    if (!converter_.unchanged() && (raw_ != nullptr || sound_file_ != nullptr)) {
        converted_.clear();
        converter_.finish(converted_);
        if (!write_converted()) {
            error = std::strerror(errno);
            ok = false;
        }
    }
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
        const bool flushed = put_piece() && std::fflush(raw_) == 0;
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
        wav_bytes_left_ = UINT64_MAX;
    }
    samples_in_ = 0;
    frames_out_ = 0;
    cut_frames_ = UINT64_MAX;
    return ok;
}

} // namespace kvt::host
