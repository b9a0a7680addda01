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
#include <string>
#include <vector>

#include "libkvt/kvt.h"

namespace {

constexpr uint32_t RATE = 44100;
constexpr size_t BUFFER_FRAMES = 4096;
// libkvt refuses songs of 2 GiB or more: reading stops past that.
constexpr int64_t LARGEST_SONG = 0x7FFFFFFF;
// A file the extension did not bring is not taken for a song when it is
// larger than this: a song's offsets reach only its first 64 KiB.
constexpr int64_t LARGEST_LIKELY_SONG = 1 << 20;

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
    if (kvt_probe(bytes.data(), bytes.size(), bytes.size()) == 0) {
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

// What the song holds, in one line for people.
std::string describe(const kvt_song* song) {
    std::string text(kvt_describe(song, nullptr, 0), '\0');
    kvt_describe(song, text.data(), text.size() + 1);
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
    std::array<uint8_t, KVT_HEADER_MOST> header{};
    const int64_t got = file.fread(header.data(), 1, header.size());
    const int64_t size = file.fsize();
    return got > 0 && size <= LARGEST_LIKELY_SONG &&
           kvt_probe(header.data(), static_cast<size_t>(got),
                     size > 0 ? static_cast<uint64_t>(size) : 0) != 0;
}

bool KvtPlugin::read_tag(const char* filename, VFSFile& file, Tuple& tuple, Index<char>*) {
    kvt_song* song = open_song(filename, file);
    if (song == nullptr) {
        return false;
    }
    kvt_info facts{};
    kvt_get_info(song, &facts);
    const std::string comment = describe(song);
    kvt_close(song);
    tuple.set_int(Tuple::Length, milliseconds(facts.length));
    // The codec, and the quality as Audacious words it ("Mono, 44 kHz").
    tuple.set_format("KVT song", 1, static_cast<int>(RATE), 0);
    tuple.set_str(Tuple::Comment, comment.c_str());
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
