// The Audacious input plug-in: KVT songs through libkvt.
//
// A song is read whole from its VFSFile (a song is under 2 GiB) and opened
// with libkvt's default settings, as `kvt render` plays it: a song that ends
// plays to its end, a song that loops plays its loop twice and fades out
// over 5 seconds. play() hands 4096 frames at a time to the output and
// answers each seek with kvt_seek to the frame nearest the millisecond
// asked, so what follows is exactly what an uninterrupted render gives
// there.
#include "audacious/kvt_audacious.h"

#include <libaudcore/runtime.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libkvt/kvt.h"

namespace {

constexpr uint32_t RATE = 44100;
constexpr size_t BUFFER_FRAMES = 4096;
// libkvt refuses songs of 2 GiB or more: reading stops past that.
constexpr int64_t LARGEST_SONG = 0x7FFFFFFF;
// The engine plays six channels.
constexpr int CHANNELS_MAX = 6;
// A file the extension did not bring is not taken for a song when it is
// larger than this: a song's offsets reach only its first 64 KiB.
constexpr int64_t LARGEST_LIKELY_SONG = 1 << 20;

// The header: an optional zero byte, the count of channel words, that many
// little-endian offsets where the channels' streams start, the phrase-table
// offset and two reserved words.
constexpr size_t header_size(bool prefix, int count) {
    return (prefix ? 1 : 0) + 1 + 2 * static_cast<size_t>(count) + 6;
}
constexpr size_t HEADER_MAX = header_size(true, CHANNELS_MAX);

// The format has no magic number: what the header allows checking is that
// it is whole, that it names one to six channels and that every channel's
// stream starts after it and inside the file (file_size below 0: not
// known). That makes the bytes a possible song, not a certain one.
bool plausible_header(const uint8_t* bytes, size_t available, int64_t file_size) {
    if (available < 2) {
        return false;
    }
    const bool prefix = bytes[0] == 0;
    const int count = prefix ? bytes[1] : bytes[0];
    if (count == 0 || count > CHANNELS_MAX) {
        return false;
    }
    const size_t size = header_size(prefix, count);
    if (available < size) {
        return false;
    }
    const uint8_t* words = bytes + (prefix ? 2 : 1);
    for (size_t k = 0; k < static_cast<size_t>(count); ++k) {
        const uint32_t stream = words[2 * k] | static_cast<uint32_t>(words[2 * k + 1]) << 8;
        if (stream < size || (file_size >= 0 && stream >= file_size)) {
            return false;
        }
    }
    return true;
}

// The whole file into bytes; false when it is larger than a song can be.
bool read_song(VFSFile& file, std::vector<uint8_t>& bytes) {
    const int64_t size = file.fsize(); // below 0: not known
    if (size > LARGEST_SONG) {
        return false;
    }
    bytes.reserve(size > 0 ? static_cast<size_t>(size) : 0);
    constexpr size_t CHUNK = 1 << 16;
    for (;;) {
        const size_t have = bytes.size();
        bytes.resize(have + CHUNK);
        const int64_t got = file.fread(bytes.data() + have, 1, CHUNK);
        bytes.resize(have + static_cast<size_t>(got > 0 ? got : 0));
        if (got <= 0) {
            return true;
        }
        if (bytes.size() > static_cast<size_t>(LARGEST_SONG)) {
            return false;
        }
    }
}

// Reads and opens the song; null, and a line in Audacious's log, when the
// file is no song or libkvt refuses it.
kvt_song* open_song(const char* filename, VFSFile& file) {
    std::vector<uint8_t> bytes;
    if (!read_song(file, bytes)) {
        AUDERR("%s: %s (2 GiB or more)\n", filename, kvt_code_text(KVT_ERROR_TOO_LARGE));
        return nullptr;
    }
    if (!plausible_header(bytes.data(), bytes.size(), static_cast<int64_t>(bytes.size()))) {
        AUDERR("%s: %s (its header names no one to six channels that start inside it)\n", filename,
               kvt_code_text(KVT_ERROR_NOT_A_SONG));
        return nullptr;
    }
    kvt_error error{};
    kvt_song* song = kvt_open_memory(bytes.data(), bytes.size(), nullptr, &error);
    if (song == nullptr) {
        AUDERR("%s: %s\n", filename, error.message);
    }
    return song;
}

// Milliseconds, to the nearest, of a number of frames.
int milliseconds(uint64_t frames) {
    const uint64_t ms = frames / RATE * 1000 + (frames % RATE * 1000 + RATE / 2) / RATE;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The frame nearest a time in milliseconds, as `kvt render --seconds` cuts.
uint64_t frame_at(int ms) {
    return (static_cast<uint64_t>(ms) * RATE + 500) / 1000;
}

// "m:ss.mmm", as kvt info says times.
std::string minutes(uint64_t frames) {
    const uint64_t ms = (frames * 1000 + RATE / 2) / RATE;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu.%03llu",
                  static_cast<unsigned long long>(ms / 60000),
                  static_cast<unsigned long long>(ms / 1000 % 60),
                  static_cast<unsigned long long>(ms % 1000));
    return text;
}

// One line for people: "6 channels; instruments: kick, piano; ends after 1:05.132".
std::string describe(const kvt_info& info) {
    std::string text =
        std::to_string(info.channels) + (info.channels == 1 ? " channel" : " channels");
    // Instruments 11 and 12 are one and the same, under one name.
    std::string names;
    const char* last = nullptr;
    for (int i = 0; const char* name = kvt_instrument_name(i); ++i) {
        if ((info.instruments >> i & 1u) != 0 &&
            (last == nullptr || std::strcmp(name, last) != 0)) {
            names += (names.empty() ? "" : ", ") + std::string(name);
            last = name;
        }
    }
    text += "; instruments: " + (names.empty() ? std::string("none") : names);
    switch (info.ending) {
    case KVT_ENDS:
        text += "; ends after " + minutes(info.song_end);
        break;
    case KVT_LOOPS:
        text += "; loops from " + minutes(info.loop_start) + " every " + minutes(info.loop_length);
        break;
    case KVT_UNDECIDED:
        text += "; neither ends nor loops in its first 30:00";
        break;
    }
    return text;
}

} // namespace

const char KvtPlugin::about[] =
    "Plays KVT songs (.kvt) through libkvt, sample for sample as the kvt tool renders them: "
    "signed 16-bit, 44100 Hz, mono. A song that loops plays its loop twice and fades out over "
    "5 seconds.\n\n"
    "KVT player " KVT_VERSION ", released under the MIT licence.";

const char* const KvtPlugin::extensions[] = {"kvt", nullptr};
const char* const KvtPlugin::mimes[] = {"audio/x-kvt", nullptr};

// Asked about files that no plug-in's extension names: the header and a size
// a song can have, so that unknown binaries are not taken for songs.
bool KvtPlugin::is_our_file(const char*, VFSFile& file) {
    std::array<uint8_t, HEADER_MAX> header{};
    const int64_t got = file.fread(header.data(), 1, header.size());
    const int64_t size = file.fsize();
    return got > 0 && size <= LARGEST_LIKELY_SONG &&
           plausible_header(header.data(), static_cast<size_t>(got), size);
}

bool KvtPlugin::read_tag(const char* filename, VFSFile& file, Tuple& tuple, Index<char>*) {
    kvt_song* song = open_song(filename, file);
    if (song == nullptr) {
        return false;
    }
    kvt_info facts{};
    kvt_get_info(song, &facts);
    kvt_close(song);
    tuple.set_int(Tuple::Length, milliseconds(facts.length));
    // The codec, and the quality as Audacious words it ("Mono, 44 kHz").
    tuple.set_format("KVT song", 1, static_cast<int>(RATE), 0);
    tuple.set_str(Tuple::Comment, describe(facts).c_str());
    return true;
}

bool KvtPlugin::play(const char* filename, VFSFile& file) {
    kvt_song* song = open_song(filename, file);
    if (song == nullptr) {
        return false;
    }
    open_audio(FMT_S16_NE, RATE, 1);
    std::array<int16_t, BUFFER_FRAMES> buffer{};
    while (!check_stop()) {
        const int seek = check_seek();
        // libkvt refuses a seek farther than it renders in about a second
        // from where it can start; the song then plays on from where it was.
        if (seek >= 0 && kvt_seek(song, frame_at(seek)) != KVT_OK) {
            AUDDBG("%s: seek to %d ms refused (too far to render)\n", filename, seek);
        }
        const size_t frames = kvt_render_s16(song, buffer.data(), buffer.size());
        if (frames == 0) {
            break;
        }
        write_audio(buffer.data(), static_cast<int>(frames * sizeof buffer[0]));
    }
    kvt_close(song);
    return true;
}

__attribute__((visibility("default"))) KvtPlugin aud_plugin_instance;
