// Where rendered samples go: a WAV or FLAC file (mono, 16-bit, 44100 Hz), or
// raw signed 16-bit samples in the machine's byte order, to a file or to
// standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kvt::host {

enum class OutputFormat {
    automatic, // by the name: .wav, .flac, anything else raw; "-" raw
    wav,
    flac,
    raw,
};

// "wav", "flac" or "raw"; false for anything else.
bool parse_output_format(const std::string& text, OutputFormat& format);
// The format a name gets under `requested`: automatic goes by the name.
OutputFormat format_for(const std::string& path, OutputFormat requested);
// ".wav", ".flac" or ".raw".
const char* file_suffix(OutputFormat format);

class SampleWriter {
  public:
    SampleWriter() = default;
    SampleWriter(const SampleWriter&) = delete;
    SampleWriter& operator=(const SampleWriter&) = delete;
    ~SampleWriter();

    // "-" is standard output: raw samples, or a WAV stream (whose sizes are
    // filled in at the end when standard output is a file, and left at their
    // largest value when it is a pipe or a file opened for appending). FLAC
    // goes to files only.
    bool open(const std::string& path, std::string& error) {
        return open(path, OutputFormat::automatic, error);
    }
    bool open(const std::string& path, OutputFormat format, std::string& error);
    bool write(const int16_t* samples, uint32_t count);
    // Finishes the file; a WAV or FLAC file is complete and valid after this.
    bool close(std::string& error);

  private:
    bool open_standard_output(OutputFormat format, std::string& error);
    bool open_raw_file(const std::string& path, std::string& error);
    bool open_sound_file(const std::string& path, OutputFormat format, std::string& error);
    // A WAV header with the largest sizes, at start in the file (-1: it cannot be written again).
    bool start_wav_stream(long start, std::string& error);
    bool write_wav_header(uint32_t data_bytes);

    FILE* raw_ = nullptr;
    bool raw_is_stdout_ = false;
    bool wav_stream_ = false;
    uint64_t stream_bytes_ = 0;
    long stream_start_ = -1; // where the WAV header is, when it can be written again
    void* sound_file_ = nullptr;
    std::string path_;
};

bool ends_with_ignoring_case(const std::string& text, const std::string& suffix);

} // namespace kvt::host
