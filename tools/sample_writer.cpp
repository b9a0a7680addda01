/*
 * Sends 16-bit samples to one destination, either a sound file handle or a stdio stream. Opening
 * picks the destination and sets just one of the two pointers, writing uses whichever is set, and
 * closing clears both. Closing again therefore does nothing and succeeds.
 */
#include "tools/sample_writer.h"

#include <cerrno>
#include <cstring>

#ifdef KVT_HAVE_SNDFILE
#include <sndfile.h>
#endif

namespace kvt::tool {

bool ends_with_ignoring_case(const std::string& text, const std::string& suffix) {
    // Without this check, a text shorter than the suffix would put the start of the comparison
    // before the buffer.
    if (text.size() < suffix.size()) {
        return false;
    }
    return strcasecmp(text.c_str() + text.size() - suffix.size(), suffix.c_str()) == 0;
}

SampleWriter::~SampleWriter() {
    // An error here is dropped, so callers who need to know that the output is complete call close
    // themselves first.
    std::string ignored;
    close(ignored);
}

bool SampleWriter::open(const std::string& path, std::string& error) {
    path_ = path;
    if (path == "-") {
        raw_ = stdout;
        raw_is_stdout_ = true;
        return true;
    }
    if (ends_with_ignoring_case(path, ".wav")) {
#ifdef KVT_HAVE_SNDFILE
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        if (f == nullptr) {
            // With no handle to ask, the null argument fetches the reason for the failed open.
            error = sf_strerror(nullptr);
            return false;
        }
        sound_file_ = f;
        return true;
#else
        error = "this build writes raw samples only (no sound file library)";
        return false;
#endif
    }
    raw_ = std::fopen(path.c_str(), "wb");
    if (raw_ == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool SampleWriter::write(const int16_t* samples, uint32_t count) {
#ifdef KVT_HAVE_SNDFILE
    if (sound_file_ != nullptr) {
        return sf_write_short(static_cast<SNDFILE*>(sound_file_), samples, count) == count;
    }
#endif
    if (raw_ != nullptr) {
        return std::fwrite(samples, sizeof *samples, count, raw_) == count;
    }
    return false;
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
        if (raw_is_stdout_) {
            // Standard output belongs to the whole process, so it is flushed but left open.
            ok = std::fflush(raw_) == 0;
        } else {
            // Buffered samples may reach the disk only now, so a full disk can first show up here.
            ok = std::fclose(raw_) == 0;
        }
        if (!ok) {
            error = std::strerror(errno);
        }
        raw_ = nullptr;
    }
    return ok;
}

} // namespace kvt::tool
