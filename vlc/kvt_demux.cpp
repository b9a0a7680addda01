// The VLC module "kvt": a demuxer that plays KVT songs through libkvt.
//
// Open looks at the header (the format has no magic number: see
// plausible_song), reads the whole file and opens it with libkvt; the song
// then goes out as one audio track of signed 16-bit samples, 44100 Hz mono,
// which VLC's raw audio decoder passes on as they are. Each call of Demux
// renders one block, timed from its first frame, so that the times VLC
// shows and seeks to are exact. Length, time, position and seeks go to the
// library (to the sample); the song's facts are the item's description.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

// The module's licence and copyright: VLC's plug-in macros put them into
// the module file (vlc_entry_license, vlc_entry_copyright) for whoever asks;
// VLC 3 itself reads neither. VLC's headers are LGPL, which allows a module
// under another licence to build on them.
#define VLC_MODULE_LICENSE "MIT"
#define VLC_MODULE_COPYRIGHT "Copyright (C) the KVT player project"

#include <vlc_common.h>
#include <vlc_demux.h>
#include <vlc_meta.h>
#include <vlc_plugin.h>

#include "libkvt/kvt.h"

namespace {

constexpr uint32_t RATE = 44100;
constexpr size_t BLOCK_FRAMES = 4096;
// libkvt opens songs below 2 GiB: a larger file is not read.
constexpr uint64_t LARGEST_SONG = 0x7FFFFFFF;
// Without the extension .kvt only files this small are taken for songs.
constexpr uint64_t LARGEST_LIKELY_SONG = 1 << 20;

} // namespace

// The module's state, which VLC keeps as demux_t's p_sys.
struct demux_sys_t {
    kvt_song* song;
    kvt_info info;
    es_out_id_t* track;
    std::string description;
};

namespace {

// The time of a frame in VLC's microseconds, rounded down; capped far past
// any song that plays to an end, so that VLC_TS_0 + time stays in range.
mtime_t time_of(uint64_t frame) {
    constexpr uint64_t LAST_TIMED_FRAME = INT64_MAX / 2 / CLOCK_FREQ * RATE;
    frame = std::min(frame, LAST_TIMED_FRAME);
    return static_cast<mtime_t>(frame / RATE * CLOCK_FREQ + frame % RATE * CLOCK_FREQ / RATE);
}

// The frame nearest to a time, as kvt render --seconds takes times. A
// frame lasts some 23 microseconds, so time_of() and back gives the same
// frame, and a seek to a block's time lands on its first sample.
uint64_t frame_at(mtime_t time) {
    const auto t = static_cast<uint64_t>(std::max<mtime_t>(time, 0));
    return t / CLOCK_FREQ * RATE + (t % CLOCK_FREQ * RATE + CLOCK_FREQ / 2) / CLOCK_FREQ;
}

// The header as libkvt checks it (size 0: not known): a possible song, not
// a certain one.
bool plausible_song(stream_t* stream, uint64_t size) {
    const uint8_t* bytes = nullptr;
    const ssize_t peeked = vlc_stream_Peek(stream, &bytes, KVT_HEADER_MOST);
    return peeked > 0 && kvt_probe(bytes, static_cast<size_t>(peeked), size) != 0;
}

void say_too_large(demux_t* demux) {
    msg_Err(demux, "%s (2 GiB or more)", kvt_code_text(KVT_ERROR_TOO_LARGE));
}

// The whole stream, LARGEST_SONG bytes at most; false for a larger one or
// when reading fails.
bool read_song(demux_t* demux, std::vector<uint8_t>& bytes) {
    constexpr size_t CHUNK = 1 << 16;
    for (;;) {
        const size_t have = bytes.size();
        const size_t ask = static_cast<size_t>(std::min<uint64_t>(CHUNK, LARGEST_SONG + 1 - have));
        bytes.resize(have + ask);
        const ssize_t got = vlc_stream_Read(demux->s, bytes.data() + have, ask);
        if (got < 0) {
            msg_Err(demux, "the song could not be read");
            return false;
        }
        bytes.resize(have + static_cast<size_t>(got));
        if (got == 0) {
            return true;
        }
        if (bytes.size() > LARGEST_SONG) {
            say_too_large(demux);
            return false;
        }
    }
}

// What the song holds, in one line for people.
std::string describe(const kvt_song* song) {
    std::string text(kvt_describe(song, nullptr, 0), '\0');
    kvt_describe(song, text.data(), text.size() + 1);
    return text;
}

bool endless(const demux_sys_t* sys) {
    return sys->info.length == UINT64_MAX;
}

// One block of the song a call, stamped with the time of its first frame.
int demux_block(demux_t* demux) {
    demux_sys_t* sys = demux->p_sys;
    const uint64_t position = kvt_tell(sys->song);
    block_t* block = block_Alloc(BLOCK_FRAMES * sizeof(int16_t));
    if (block == nullptr) {
        return VLC_DEMUXER_EGENERIC;
    }
    const size_t got =
        kvt_render_s16(sys->song, reinterpret_cast<int16_t*>(block->p_buffer), BLOCK_FRAMES);
    if (got == 0) {
        block_Release(block);
        return VLC_DEMUXER_EOF;
    }
    block->i_buffer = got * sizeof(int16_t);
    block->i_nb_samples = static_cast<unsigned>(got);
    block->i_pts = block->i_dts = VLC_TS_0 + time_of(position);
    block->i_length = time_of(position + got) - time_of(position);
    es_out_SetPCR(demux->out, block->i_pts);
    es_out_Send(demux->out, sys->track, block);
    return VLC_DEMUXER_SUCCESS;
}

// A seek the library refuses (farther than it renders in about a second)
// is an error: the song plays on from where it was.
int seek(demux_t* demux, uint64_t frame) {
    const kvt_code code = kvt_seek(demux->p_sys->song, frame);
    if (code != KVT_OK) {
        msg_Warn(demux, "seek to frame %llu refused: %s (too far to render)",
                 static_cast<unsigned long long>(frame), kvt_code_text(code));
        return VLC_EGENERIC;
    }
    return VLC_SUCCESS;
}

int control(demux_t* demux, int query, va_list args) {
    demux_sys_t* sys = demux->p_sys;
    const uint64_t length = sys->info.length;
    switch (query) {
    case DEMUX_CAN_SEEK:
    case DEMUX_CAN_PAUSE:
    case DEMUX_CAN_CONTROL_PACE:
        *va_arg(args, bool*) = true;
        return VLC_SUCCESS;
    case DEMUX_SET_PAUSE_STATE:
        return VLC_SUCCESS; // nothing runs between calls of Demux
    case DEMUX_GET_PTS_DELAY:
        return vlc_stream_Control(demux->s, STREAM_GET_PTS_DELAY, va_arg(args, int64_t*));
    case DEMUX_GET_LENGTH:
        // 0: not known, which is what VLC says of a song that never ends.
        *va_arg(args, int64_t*) = endless(sys) ? 0 : time_of(length);
        return VLC_SUCCESS;
    case DEMUX_GET_TIME:
        *va_arg(args, int64_t*) = time_of(kvt_tell(sys->song));
        return VLC_SUCCESS;
    case DEMUX_SET_TIME:
        return seek(demux, frame_at(va_arg(args, int64_t)));
    case DEMUX_GET_POSITION:
        if (endless(sys)) {
            return VLC_EGENERIC;
        }
        *va_arg(args, double*) =
            length == 0 ? 0.0
                        : static_cast<double>(kvt_tell(sys->song)) / static_cast<double>(length);
        return VLC_SUCCESS;
    case DEMUX_SET_POSITION: {
        const double position = std::clamp(va_arg(args, double), 0.0, 1.0);
        if (endless(sys)) {
            return VLC_EGENERIC;
        }
        // The nearest frame, the length at most (a double of it may round up).
        const double frame = std::round(position * static_cast<double>(length));
        return seek(demux,
                    frame >= static_cast<double>(length) ? length : static_cast<uint64_t>(frame));
    }
    case DEMUX_GET_META:
        vlc_meta_SetDescription(va_arg(args, vlc_meta_t*), sys->description.c_str());
        return VLC_SUCCESS;
    default:
        return VLC_EGENERIC;
    }
}

void close_song(demux_sys_t* sys) {
    kvt_close(sys->song);
    delete sys;
}

// Takes songs, by their header, that are named .kvt or are small enough to
// be one (or any file when asked to with --demux=kvt); VLC offers every
// other file to the next module.
int open_demux(vlc_object_t* object) {
    demux_t* demux = reinterpret_cast<demux_t*>(object);
    uint64_t size = 0;
    if (vlc_stream_GetSize(demux->s, &size) != VLC_SUCCESS) {
        size = 0;
    }
    if (!demux->obj.force &&
        (!plausible_song(demux->s, size) ||
         (!demux_IsPathExtension(demux, ".kvt") && size > LARGEST_LIKELY_SONG))) {
        return VLC_EGENERIC;
    }
    if (size > LARGEST_SONG) {
        say_too_large(demux);
        return VLC_EGENERIC;
    }

    kvt_settings settings = kvt_default_settings();
    settings.loops = static_cast<uint32_t>(var_InheritInteger(demux, "kvt-loops"));
    settings.fade_ms = static_cast<uint32_t>(var_InheritInteger(demux, "kvt-fade-ms"));
    settings.forever = var_InheritBool(demux, "kvt-forever");
    demux_sys_t* sys = nullptr;
    try {
        std::vector<uint8_t> bytes;
        bytes.reserve(static_cast<size_t>(size));
        if (!read_song(demux, bytes)) {
            return VLC_EGENERIC;
        }
        sys = new demux_sys_t{};
        kvt_error error{};
        sys->song = kvt_open_memory(bytes.data(), bytes.size(), &settings, &error);
        if (sys->song == nullptr) {
            msg_Err(demux, "libkvt refused the song: %s (%s)", error.message,
                    kvt_code_text(error.code));
            close_song(sys);
            return VLC_EGENERIC;
        }
        kvt_get_info(sys->song, &sys->info);
        sys->description = describe(sys->song);
    } catch (const std::bad_alloc&) {
        if (sys != nullptr) {
            close_song(sys);
        }
        return VLC_ENOMEM;
    }

    es_format_t format;
    es_format_Init(&format, AUDIO_ES, VLC_CODEC_S16N);
    format.audio.i_rate = RATE;
    format.audio.i_channels = 1;
    format.audio.i_physical_channels = AOUT_CHAN_CENTER;
    format.audio.i_bitspersample = 16;
    format.audio.i_blockalign = sizeof(int16_t);
    format.audio.i_bytes_per_frame = sizeof(int16_t);
    format.audio.i_frame_length = 1;
    format.i_bitrate = RATE * 16;
    sys->track = es_out_Add(demux->out, &format);
    if (sys->track == nullptr) {
        close_song(sys);
        return VLC_EGENERIC;
    }
    msg_Dbg(demux, "KVT song: %s", sys->description.c_str());
    demux->p_sys = sys;
    demux->pf_demux = demux_block;
    demux->pf_control = control;
    return VLC_SUCCESS;
}

void close_demux(vlc_object_t* object) {
    close_song(reinterpret_cast<demux_t*>(object)->p_sys);
}

} // namespace

// The module's entry, read when VLC looks through its plug-ins (the
// settings can be given as --kvt-loops=N and so on). clang-format does not
// know the descriptor's macros.
// clang-format off
vlc_module_begin()
    set_shortname("KVT")
    set_description("KVT songs (libkvt)")
    set_help("Plays KVT songs bit-exactly: 44100 Hz mono, signed 16-bit. A song that loops "
             "plays its loop the given number of times and then fades out.")
    set_category(CAT_INPUT)
    set_subcategory(SUBCAT_INPUT_DEMUX)
    set_capability("demux", 10)
    set_callbacks(open_demux, close_demux)
    add_shortcut("kvt")
    add_integer_with_range("kvt-loops", kvt_default_settings().loops, 1, UINT32_MAX, "Loops",
                           "Passes of a looping song's loop before the fade", false)
    add_integer_with_range("kvt-fade-ms", kvt_default_settings().fade_ms, 0, UINT32_MAX,
                           "Fade (ms)", "Milliseconds of the fade after the last pass", false)
    add_bool("kvt-forever", kvt_default_settings().forever != 0, "Loop for ever",
             "A song that loops plays for ever (it has no length)", false)
vlc_module_end()
