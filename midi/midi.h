// Standard MIDI Files in and out: a reader and a writer of the file format,
// the import of a MIDI file as song source a person would edit, and the
// export of a song as a MIDI file of the notes its engine plays.
//
// Every MIDI file is untrusted: the reader answers an error for any file it
// cannot take whole (cut off, lengths past the end, an unknown status), in
// time and memory bounded by the file's size; nothing here reads outside the
// bytes it was given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvt::midi {

// One event of a track at its absolute time in the file's ticks. A channel
// message keeps its status byte (0x80 to 0xEF) and one or two data bytes; a
// meta event has status 0xFF, its type in data1 and its bytes in payload; a
// system exclusive event has status 0xF0 or 0xF7 and its bytes in payload.
struct Event {
    uint64_t tick = 0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    std::vector<uint8_t> payload;

    friend bool operator==(const Event&, const Event&) = default;
};

inline constexpr uint8_t META = 0xFF;
inline constexpr uint8_t META_TRACK_NAME = 0x03;
inline constexpr uint8_t META_END_OF_TRACK = 0x2F;
inline constexpr uint8_t META_TEMPO = 0x51;
inline constexpr uint8_t META_TIME_SIGNATURE = 0x58;

struct Track {
    std::vector<Event> events; // in the order of the file, ticks rising
};

struct MidiFile {
    int format = 1; // 0: one track; 1: tracks played together
    // Ticks a quarter note; a file whose division counts frames of time
    // code is read with the ticks a quarter note that it has at tempo 120.
    int ticks_per_quarter = 480;
    std::vector<Track> tracks;
};

// The reader's bounds: more than this many events, or an absolute time past
// MAX_TICK, is refused as no file of music.
inline constexpr size_t MAX_EVENTS = 2'000'000;
inline constexpr uint64_t MAX_TICK = 0xFFFFFFFFu;

struct ReadResult {
    bool ok = false;
    std::string error; // one line, when not ok
    MidiFile file;
};

ReadResult read_midi(std::span<const uint8_t> bytes);

// Format 1 (format 0 when there is one track), running status within a
// track, an end of track after the last event of each. Events follow each
// other by at most 0x0FFFFFFF ticks, the longest time a file can say.
std::vector<uint8_t> write_midi(const MidiFile& file);

// The import.

struct ImportOptions {
    std::string file_name; // named in the source's opening comment
    // The grid note starts and ends are rounded to, in notes a quarter note:
    // 1, 2, 3, 4, 6, 8, 12 or 24.
    int grid = 12;
};

inline constexpr int GRIDS[] = {1, 2, 3, 4, 6, 8, 12, 24};

struct ImportResult {
    bool ok = false;
    std::string error;                // one line, when not ok
    std::string source;               // song source that assembles without a warning
    std::vector<std::string> remarks; // what was kept, merged and dropped: a few lines
};

ImportResult import_midi(std::span<const uint8_t> bytes, const ImportOptions& options);

// The export.

struct ExportOptions {
    int loops = 2; // passes of a song's loop, as kvt render plays them
};

// A note as the engine plays it: from the tick its channel starts it to the
// tick the channel releases it, starts the next or ends.
struct PlayedNote {
    int channel = 0;    // 0 to 5
    uint64_t start = 0; // the song's ticks, from 0
    uint64_t end = 0;
    int note = 0;         // MIDI note number
    int instrument = 0;   // 0 to 16
    int volume = 0;       // the volume command's value in force
    int expression = 127; // the expression in force, 127 full
};

struct TempoPoint {
    uint64_t tick = 0;
    uint16_t tempo = 0; // the engine's tempo value, 16 times the tempo command's operand
};

struct PlayedSong {
    std::vector<PlayedNote> notes; // by start, then channel
    std::vector<TempoPoint> tempos;
    uint64_t ticks = 0; // the length played
};

// image: the song file followed by its one zero byte. The song is played by
// its own sequencer for its length, or its intro and `loops` passes of its
// loop, at most MAX_EXPORT_TICKS ticks.
inline constexpr uint64_t MAX_EXPORT_TICKS = 200'000;
PlayedSong play_song_notes(const std::vector<uint8_t>& image, const ExportOptions& options);

struct ExportResult {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> midi;
};

ExportResult export_midi(const std::vector<uint8_t>& image, const ExportOptions& options);

// The General MIDI program a built-in instrument stands for, and the key of
// the percussion channel a drum sound playing `note` stands for (-1 for an
// instrument that is no drum sound).
int general_midi_program(int instrument);
int general_midi_drum_key(int instrument, int note);

} // namespace kvt::midi
