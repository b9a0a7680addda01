// Where rendered samples go: a WAV file (mono, 16-bit, 44100 Hz), or raw
// signed 16-bit samples in the machine's byte order to a file or stdout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kvt::tool {

class SampleWriter {
public:
    SampleWriter() = default;
    SampleWriter(const SampleWriter&) = delete;
    SampleWriter& operator=(const SampleWriter&) = delete;
    ~SampleWriter();

    // "-" is standard output (raw). A name ending in .wav is a WAV file.
    bool open(const std::string& path, std::string& error);
    bool write(const int16_t* samples, uint32_t count);
    // Finishes the file; a WAV file is complete and valid after this.
    bool close(std::string& error);

private:
    FILE* raw_ = nullptr;
    bool raw_is_stdout_ = false;
    void* sound_file_ = nullptr;
    std::string path_;
};

bool ends_with_ignoring_case(const std::string& text, const std::string& suffix);

} // namespace kvt::tool
