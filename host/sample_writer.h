// Where rendered samples go: a sound file (WAV, FLAC, Ogg Vorbis, Opus, MP3,
// AIFF; mono, 16-bit, 44100 Hz), or raw signed 16-bit samples in the
// machine's byte order, to a file or to standard output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "stream/stream.h"

namespace kvt::host {

enum class OutputFormat {
    automatic, // by the name's extension; "-" and a device are raw
    wav,       // RF64 when the samples would not fit in a WAV file
    flac,
    ogg, // Vorbis
    opus,
    mp3,
    aiff,
    raw,
};

// The formats' names, also their extensions: "wav, flac, ogg, opus, mp3,
// aiff, raw".
extern const char* const output_format_names;
// A format's name in any case ("wav", "FLAC"); false for anything else.
bool parse_output_format(const std::string& text, OutputFormat& format);
// The format a name gets under `requested`: automatic goes by the name's
// extension, in any case; "-" and a device (/dev/null) are raw. False for a
// name whose extension is none of the formats'.
bool format_for(const std::string& path, OutputFormat requested, OutputFormat& format);
// ".wav", ".flac", ...
const char* file_suffix(OutputFormat format);

// The most sample bytes a WAV file holds: its sizes are 32 bits.
constexpr uint64_t WAV_DATA_LIMIT = 0xFFFFFFFFull - 36;
// Whether a WAV file of that many sample bytes is written as RF64, the WAV
// file whose sizes are 64 bits.
constexpr bool wav_needs_rf64(uint64_t data_bytes, uint64_t limit = WAV_DATA_LIMIT) {
    return data_bytes > limit;
}

class SampleWriter {
  public:
    // wav_limit: the most sample bytes a WAV file holds; less than the
    // format's own only where a test reaches the limit in a few blocks.
    explicit SampleWriter(uint64_t wav_limit = WAV_DATA_LIMIT) : wav_limit_(wav_limit) {}
    SampleWriter(const SampleWriter&) = delete;
    SampleWriter& operator=(const SampleWriter&) = delete;
    ~SampleWriter();

    // "-" is standard output: raw samples, or a WAV stream (whose sizes are
    // filled in at the end when standard output is a file, and left at their
    // largest value when it is a pipe or a file opened for appending). The
    // other sound files go to files only. The engine's samples are written
    // in the shape asked for (an Opus file is 48000 Hz unless the shape's
    // rate is one of Opus's). expected_samples, how many engine samples the
    // file is to hold, chooses between WAV and RF64; a WAV file refuses
    // samples past its limit (EFBIG).
    bool open(const std::string& path, std::string& error) {
        return open(path, OutputFormat::automatic, stream::SampleShape{}, 0, error);
    }
    bool open(const std::string& path, OutputFormat format, const stream::SampleShape& shape,
              uint64_t expected_samples, std::string& error);
    // The engine's samples, 44100 Hz mono.
    bool write(const int16_t* samples, uint32_t count);
    // The samples written end at an exact cut: the file ends at the frames
    // they become, the same frames a longer render begins with. A converted
    // file gets its last ones from the samples that follow the cut, which
    // write_past_cut() takes while past_cut_wanted(); what is still missing
    // when they run out comes from the converter's end, as without a cut.
    void cut();
    bool past_cut_wanted() const;
    bool write_past_cut(const int16_t* samples, uint32_t count);
    // Finishes the file; a WAV or FLAC file is complete and valid after this.
    bool close(std::string& error);

  private:
    bool open_standard_output(OutputFormat format, std::string& error);
    bool open_raw_file(const std::string& path, std::string& error);
    bool open_sound_file(const std::string& path, OutputFormat format, bool rf64,
                         std::string& error);
    // A WAV header with the largest sizes, at start in the file (-1: it cannot be written again).
    bool start_wav_stream(long start, std::string& error);
    bool write_wav_header(uint32_t data_bytes);
    // Samples in the file's shape, interleaved.
    bool write_samples(const int16_t* samples, size_t count);
    // Converted frames, no more than the cut leaves room for.
    bool write_converted();
    // Writes the raw or WAV samples gathered in piece_.
    bool put_piece();

    // Raw and WAV samples reach the file in pieces of about this size: one
    // write a piece, where the C library's buffer makes one a page.
    static constexpr size_t PIECE_BYTES = size_t{64} * 1024;

    uint64_t wav_limit_;
    FILE* raw_ = nullptr;
    bool raw_is_stdout_ = false;
    bool wav_stream_ = false;
    uint64_t stream_bytes_ = 0;
    uint64_t wav_bytes_left_ = UINT64_MAX; // what a WAV file still takes
    long stream_start_ = -1;               // where the WAV header is, when it can be written again
    void* sound_file_ = nullptr;
    stream::SampleConverter converter_;
    std::vector<int16_t> converted_;
    std::vector<uint8_t> piece_;
    uint64_t samples_in_ = 0;          // engine samples written
    uint64_t frames_out_ = 0;          // frames written
    uint64_t cut_frames_ = UINT64_MAX; // the frames the file ends at
    std::string path_;
};

} // namespace kvt::host
