// What the tool says of a song: times as kvt prints them, and the report of
// kvt info.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/song_analysis.h"

namespace kvt::stream {

// How a time is written: to the second ("m:ss", the second begun left out),
// as the tool shows progress, or to the nearest millisecond ("m:ss.mmm"), as
// kvt info says lengths; from an hour on the hours come first ("h:mm:ss",
// "h:mm:ss.mmm").
enum class Precision : uint8_t { seconds, milliseconds };

// The time of a number of samples at a rate, the engine's unless said.
std::string format_time(uint64_t samples, Precision precision = Precision::seconds,
                        uint32_t rate = SAMPLE_RATE);
// How far the search looked at an undecided song, as kvt says it: "within
// 30:00.000", or where its limit of events stopped it, "within 0:32.020,
// where the search stopped after reading 80010486 events".
std::string search_reach(const SongTiming& timing);
// The report that kvt info prints.
std::string format_song_info(const std::string& name, size_t file_size, const SongInfo& info);

// The text as a JSON string, quotes included: '"' and '\\' escaped, control
// bytes and DEL as \n, \t or \u00XX, valid UTF-8 as it is, and each byte
// that is not part of valid UTF-8 as U+FFFD, so that the result is always
// valid JSON.
std::string json_string(const std::string& text);
// The report of kvt info --json: one JSON object, without a line end (the
// shape is documented in the README).
std::string format_song_json(const std::string& name, size_t file_size, const SongInfo& info);

} // namespace kvt::stream
