// The library's C interface over the song as a stream (stream/): one
// kvt_song holds its own engine, its length plan and fade, the converter to
// the rate asked for, and the samples made but not yet handed out.
#include "libkvt/kvt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "stream/stream.h"
#include "synth/synth.h"

// The header's rate is the engine's, and its version the project's.
static_assert(KVT_ENGINE_RATE == kvt::SAMPLE_RATE && KVT_ALL_CHANNELS == kvt::ALL_CHANNELS);
static_assert(KVT_HEADER_MOST == kvt::song_header_size(true, kvt::CHANNEL_COUNT));
static_assert(KVT_VERSION_MAJOR == KVT_PROJECT_VERSION_MAJOR &&
              KVT_VERSION_MINOR == KVT_PROJECT_VERSION_MINOR &&
              KVT_VERSION_PATCH == KVT_PROJECT_VERSION_PATCH);

using namespace kvt;
using namespace kvt::stream;

// A place a seek can render on from: the engine's state between two passes
// at a frame where every sample made had been handed out.
struct Mark {
    uint64_t position = 0;
    kvt::Engine engine{};
};

struct kvt_song {
    kvt_settings settings{};
    // The facts, once the timing search has decided (known); until then
    // only the channels, and a length of UINT64_MAX, which renders on until
    // the shaper learns the song's own.
    kvt_info info{};
    bool known = false;
    // Blocks rendered whose step of the search was not run, the plan not
    // needing it (a song played for ever): kvt_length runs them.
    uint64_t unsearched = 0;
    std::unique_ptr<EngineSource> source;
    // The song's length and fade, learned as it plays (stream/song_length.h).
    LengthShaper shaper{LengthPlan{}};
    SampleConverter converter;
    // Samples made and not yet handed out: pending[taken] is the next one.
    std::vector<int16_t> pending;
    std::vector<int16_t> shaped; // a block shaped, before it is converted
    size_t taken = 0;
    // The song as it stood before the block whose frames are pending, kept
    // where a render ends inside that block at the engine's own rate: a
    // change of the channels heard makes the block again, so that the change
    // is heard from the next frame handed out.
    Mark before_pending;
    bool before_pending_kept = false;
    bool ended = false;    // the shaped stream has ended, the converter emptied
    uint64_t position = 0; // the frame rendered next
    // At the end by a seek, without rendering there: the engine is not
    // where position says.
    bool parked = false;
    // Marks taken as the song plays, in order, one every mark_every frames
    // (at 44100 Hz only: the rate converter's state cannot be kept). Room
    // for them is reserved at open; once it is full, every other one goes
    // and they come half as often.
    std::vector<Mark> marks;
    size_t mark_room = 0;
    uint64_t mark_every = 0;
    uint64_t seek_reach = 0; // the most frames a seek renders
};

namespace {

// The fewest frames a second an open accepts, and the most.
constexpr uint32_t LOWEST_RATE = 8000;
constexpr uint32_t HIGHEST_RATE = 384000;
// A seek renders at most this many engine samples from where it starts
// (the song as it stands, a mark or the start): some 101 minutes of song at
// 44100 Hz, about half a second here; at another rate, where the converter
// takes most of the time, some 25 minutes.
constexpr uint64_t SEEK_REACH_SAMPLES = uint64_t{1} << 28;
constexpr uint64_t CONVERTED_SEEK_REACH_SAMPLES = uint64_t{1} << 26;
// Marks for seeks: at most this many, the first every 2^22 samples (95
// seconds), so that a seek back to any place played takes a few
// milliseconds, and one there after 54 hours of song is still in reach.
constexpr size_t MARK_COUNT = 64;
constexpr uint64_t FIRST_MARK_SPACING = uint64_t{1} << 22;

kvt_code fail(kvt_error* error, kvt_code code, const std::string& message) {
    if (error != nullptr) {
        error->code = code;
        std::snprintf(error->message, sizeof error->message, "%s", message.c_str());
    }
    return code;
}

bool valid_settings(const kvt_settings& s) {
    return s.rate >= LOWEST_RATE && s.rate <= HIGHEST_RATE &&
           (s.channels == 1 || s.channels == 2) && (s.forever != 0 || s.loops >= 1);
}

// Frames at the song's rate for a number of engine samples: exact, and
// UINT64_MAX only for a song that plays for ever.
uint64_t frames_at_rate(const kvt_song& song, uint64_t samples) {
    return samples == UNLIMITED ? UINT64_MAX
                                : std::min(song.converter.frames_for(samples), UINT64_MAX - 1);
}

// The facts kvt_get_info gives, from the analysis of the song's sequencer.
kvt_info info_of(const kvt_song& song, const SongInfo& analysis) {
    kvt_info info{};
    info.channels = analysis.channels_played;
    info.instruments = analysis.instruments_heard;
    const SongTiming& t = analysis.timing;
    uint64_t samples = song.shaper.plan().limit_samples;
    switch (t.ending) {
    case SongEnding::ends:
        info.ending = KVT_ENDS;
        info.song_end = frames_at_rate(song, t.end_blocks * BLOCK_SAMPLES);
        samples = std::min(samples, t.end_blocks * BLOCK_SAMPLES);
        break;
    case SongEnding::loops:
        info.ending = KVT_LOOPS;
        info.loop_start = frames_at_rate(song, t.loop_start_block * BLOCK_SAMPLES);
        info.loop_length = frames_at_rate(song, t.loop_blocks * BLOCK_SAMPLES);
        break;
    case SongEnding::undecided:
        info.ending = KVT_UNDECIDED;
        break;
    }
    info.length = frames_at_rate(song, samples);
    return info;
}

// Takes the facts once the shaper's search has decided.
void take_facts(kvt_song& song) {
    if (!song.known && song.shaper.search()->decided()) {
        song.info = info_of(song, song.shaper.search()->info());
        song.known = true;
    }
}

// Finishes the timing search now, for a caller that needs its answer.
void learn(kvt_song& song) {
    if (!song.known) {
        song.shaper.learn();
        take_facts(song);
    }
}

// Keeps the place the song stands at as a mark, where it is due one and a
// seek can come back to it.
void mark(kvt_song& song) {
    if (song.mark_every == 0 || song.position == 0 || song.position % song.mark_every != 0 ||
        (!song.marks.empty() && song.marks.back().position >= song.position) ||
        !song.source->between_passes() || song.shaper.holding()) {
        return;
    }
    if (song.marks.size() == song.mark_room) {
        song.mark_every *= 2;
        std::erase_if(song.marks,
                      [&song](const Mark& m) { return m.position % song.mark_every != 0; });
        if (song.position % song.mark_every != 0) {
            return;
        }
    }
    song.marks.push_back(Mark{song.position, song.source->engine()});
}

// Makes the next samples: one block through the length plan and the
// converter, or what they still hold once the song or its length ends. keep:
// the caller will leave some of them pending, so the song as it stands is
// kept for kvt_set_audible where the block can be made again from it.
void make_more(kvt_song& song, bool keep) {
    song.pending.clear();
    song.taken = 0;
    song.before_pending_kept = false;
    if (song.ended) {
        return;
    }
    mark(song);
    const bool converted = !song.converter.unchanged();
    if (keep && song.settings.rate == KVT_ENGINE_RATE && song.source->between_passes() &&
        !song.shaper.holding()) {
        song.before_pending = Mark{song.position, song.source->engine()};
        song.before_pending_kept = true;
    }
    std::vector<int16_t>& out = song.pending;
    // Unconverted, the shaper writes straight into pending.
    std::vector<int16_t>& shaped = converted ? song.shaped : out;
    shaped.clear();
    const int16_t* samples = nullptr;
    bool last = song.shaper.done();
    if (!last) {
        if (song.source->next(samples) == Fetch::block) {
            song.shaper.push(samples, BLOCK_SAMPLES, shaped);
            last = song.shaper.done();
        } else {
            song.shaper.song_ended(shaped);
            last = true;
        }
    }
    if (converted) {
        song.converter.convert(shaped.data(), shaped.size(), out);
        if (last) {
            song.converter.finish(out);
        }
    }
    song.ended = last;
    if (!song.known && song.shaper.plan_known()) {
        ++song.unsearched;
    }
    take_facts(song);
}

// Renders up to frames frames into out (interleaved), or drops them when out
// is null. Returns the frames given.
size_t render(kvt_song& song, int16_t* out, size_t frames) {
    const size_t channels = song.settings.channels;
    size_t given = 0;
    while (given < frames && song.position < song.info.length) {
        if (song.taken == song.pending.size()) {
            if (song.ended) {
                break;
            }
            make_more(song, frames - given < BLOCK_SAMPLES);
            continue;
        }
        const uint64_t left_in_song = song.info.length - song.position;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(
            {frames - given, (song.pending.size() - song.taken) / channels, left_in_song}));
        if (n == 0) {
            break; // a partial frame left over: never happens with whole frames
        }
        if (out != nullptr) {
            std::memcpy(out + given * channels, song.pending.data() + song.taken,
                        n * channels * sizeof(int16_t));
        }
        song.taken += n * channels;
        given += n;
        song.position += n;
    }
    return given;
}

// Back to the first frame, as opened.
kvt_code restart(kvt_song& song) {
    song.source->restart();
    song.shaper.restart();
    song.pending.clear();
    song.taken = 0;
    song.ended = false;
    song.parked = false;
    song.position = 0;
    if (!song.converter.unchanged()) {
        std::string why;
        if (!song.converter.open(SampleShape{song.settings.rate, song.settings.channels}, why)) {
            return KVT_ERROR_UNSUPPORTED;
        }
    }
    return KVT_OK;
}

// To a mark, as the song stood there.
void go_back(kvt_song& song, const Mark& mark) {
    song.source->go_back(mark.engine);
    song.shaper.resume_at(mark.position);
    song.pending.clear();
    song.taken = 0;
    song.ended = false;
    song.parked = false;
    song.position = mark.position;
}

// At the song's end, where nothing more is rendered, without rendering up
// to it.
void park_at_end(kvt_song& song) {
    song.pending.clear();
    song.taken = 0;
    song.ended = true;
    song.parked = true;
    song.position = song.info.length;
}

// The seek itself: from the nearest place at or before the frame (the song
// as it stands, a mark or the start), if that is within reach.
kvt_code seek(kvt_song& song, uint64_t frame) {
    // A frame at or past the length is the end: a seek ahead learns the
    // length first (a seek back stays within what was played).
    if (!song.known && frame > song.position) {
        learn(song);
    }
    frame = std::min(frame, song.info.length);
    if (frame == song.info.length && frame != UINT64_MAX) {
        park_at_end(song);
        return KVT_OK;
    }
    const auto after = std::upper_bound(song.marks.begin(), song.marks.end(), frame,
                                        [](uint64_t f, const Mark& m) { return f < m.position; });
    const Mark* from = after == song.marks.begin() ? nullptr : &*std::prev(after);
    const uint64_t start = from != nullptr ? from->position : 0;
    const bool here = !song.parked && song.position <= frame && song.position >= start;
    if (frame - (here ? song.position : start) > song.seek_reach) {
        return KVT_ERROR_ARGUMENT;
    }
    if (!here && from != nullptr) {
        go_back(song, *from);
    } else if (!here) {
        if (const kvt_code code = restart(song); code != KVT_OK) {
            return code;
        }
    }
    while (song.position < frame) {
        const uint64_t left = frame - song.position;
        if (render(song, nullptr, static_cast<size_t>(std::min<uint64_t>(left, 1 << 20))) == 0) {
            break; // the song ended before its length said
        }
    }
    return KVT_OK;
}

kvt_song* open_image(std::vector<uint8_t> image, const kvt_settings& settings, kvt_error* error) {
    auto song = std::make_unique<kvt_song>();
    song->settings = settings;
    std::string why;
    if (!song->converter.open(SampleShape{settings.rate, settings.channels}, why)) {
        fail(error, KVT_ERROR_UNSUPPORTED, why);
        return nullptr;
    }
    song->source = std::make_unique<EngineSource>(std::move(image));
    LengthOptions options;
    options.loops = settings.loops;
    options.fade_samples = uint64_t{settings.fade_ms} * SAMPLE_RATE / 1000;
    options.forever = settings.forever != 0;
    song->shaper = LengthShaper(song->source->image(), options);
    song->info.channels = song->shaper.search()->info().channels_played;
    song->info.length = UINT64_MAX;
    // Room for a block and a fade held back, so that rendering at 44100 Hz
    // allocates nothing: the fade a song whose timing is undecided holds
    // back, until its timing is known.
    const auto most =
        static_cast<size_t>(
            options.forever ? 0 : std::min(options.fade_samples, UNDECIDED_LENGTH_SAMPLES)) +
        BLOCK_SAMPLES;
    song->shaped.reserve(most);
    song->pending.reserve(most * settings.channels);
    const bool converted = settings.rate != SAMPLE_RATE;
    song->seek_reach =
        song->converter.frames_for(converted ? CONVERTED_SEEK_REACH_SAMPLES : SEEK_REACH_SAMPLES);
    if (!converted) {
        // The length is not known yet: room for all the marks there may be.
        song->mark_room = MARK_COUNT;
        song->mark_every = FIRST_MARK_SPACING;
        song->marks.reserve(song->mark_room);
    }
    fail(error, KVT_OK, "");
    return song.release();
}

} // namespace

extern "C" {

const char* kvt_version(void) {
    return KVT_PROJECT_VERSION;
}

int kvt_version_number(void) {
    return KVT_VERSION_NUMBER;
}

const char* kvt_code_text(kvt_code code) {
    switch (code) {
    case KVT_OK:
        return "no error";
    case KVT_ERROR_ARGUMENT:
        return "invalid argument";
    case KVT_ERROR_FILE:
        return "cannot read the file";
    case KVT_ERROR_TOO_LARGE:
        return "too large for a song";
    case KVT_ERROR_NOT_A_SONG:
        return "not a song";
    case KVT_ERROR_MEMORY:
        return "out of memory";
    case KVT_ERROR_UNSUPPORTED:
        return "not supported by this build";
    }
    return "unknown error";
}

kvt_settings kvt_default_settings(void) {
    kvt_settings s{};
    s.rate = SAMPLE_RATE;
    s.channels = 1;
    s.loops = 2;
    s.fade_ms = 5000;
    s.forever = 0;
    return s;
}

kvt_song* kvt_open_memory(const void* bytes, size_t size, const kvt_settings* settings,
                          kvt_error* error) {
    const kvt_settings s = settings != nullptr ? *settings : kvt_default_settings();
    if (bytes == nullptr && size > 0) {
        fail(error, KVT_ERROR_ARGUMENT, "no bytes given");
        return nullptr;
    }
    if (!valid_settings(s)) {
        fail(error, KVT_ERROR_ARGUMENT,
             "settings out of range (rate 8000 to 384000, 1 or 2 channels, 1 loop or more)");
        return nullptr;
    }
    if (size > LARGEST_SONG_FILE) {
        fail(error, KVT_ERROR_TOO_LARGE, TOO_LARGE_FOR_A_SONG);
        return nullptr;
    }
    try {
        // The song image: the bytes and the one zero byte after them.
        std::vector<uint8_t> image(size + 1, 0);
        if (size > 0) {
            std::memcpy(image.data(), bytes, size);
        }
        return open_image(std::move(image), s, error);
    } catch (const std::bad_alloc&) {
        fail(error, KVT_ERROR_MEMORY, "out of memory");
        return nullptr;
    }
}

kvt_song* kvt_open_file(const char* path, const kvt_settings* settings, kvt_error* error) {
    const kvt_settings s = settings != nullptr ? *settings : kvt_default_settings();
    if (path == nullptr || !valid_settings(s)) {
        fail(error, KVT_ERROR_ARGUMENT,
             path == nullptr ? "no file name given" : "settings out of range");
        return nullptr;
    }
    try {
        std::vector<uint8_t> image;
        std::string why;
        if (const SongFileError read = read_song_file(path, image, why);
            read != SongFileError::none) {
            fail(error, read == SongFileError::too_large ? KVT_ERROR_TOO_LARGE : KVT_ERROR_FILE,
                 why);
            return nullptr;
        }
        return open_image(std::move(image), s, error);
    } catch (const std::bad_alloc&) {
        fail(error, KVT_ERROR_MEMORY, "out of memory");
        return nullptr;
    }
}

void kvt_close(kvt_song* song) {
    delete song;
}

// The facts are learned on demand: the song itself is never a const object
// (kvt_open_* made it), only the caller's view of it.
kvt_code kvt_get_info(const kvt_song* song, kvt_info* info) {
    if (song == nullptr || info == nullptr) {
        return KVT_ERROR_ARGUMENT;
    }
    learn(const_cast<kvt_song&>(*song));
    *info = song->info;
    return KVT_OK;
}

uint64_t kvt_length(const kvt_song* song) {
    if (song == nullptr) {
        return KVT_LENGTH_UNKNOWN;
    }
    auto& learning = const_cast<kvt_song&>(*song);
    if (!learning.known && learning.unsearched != 0) {
        learning.shaper.search_more(learning.unsearched * SEARCH_STEP_CALLS,
                                    learning.unsearched * SEARCH_STEP_WORK);
        learning.unsearched = 0;
        take_facts(learning);
    }
    return learning.known ? learning.info.length : KVT_LENGTH_UNKNOWN;
}

uint64_t kvt_learn_length(kvt_song* song, uint64_t work) {
    if (song != nullptr && !song->known && work != 0) {
        song->shaper.search_more(0, work);
        take_facts(*song);
    }
    return kvt_length(song);
}

const char* kvt_instrument_name(int index) {
    return index >= 0 && index < INSTRUMENT_COUNT ? instrument_name(index) : nullptr;
}

size_t kvt_describe(const kvt_song* song, char* text, size_t size) {
    if (song == nullptr || (text == nullptr && size != 0)) {
        return 0;
    }
    try {
        learn(const_cast<kvt_song&>(*song));
        const kvt_info& info = song->info;
        const auto time = [&song](uint64_t frames) {
            return format_time(frames, Precision::milliseconds, song->settings.rate);
        };
        std::string line =
            std::to_string(info.channels) + (info.channels == 1 ? " channel" : " channels");
        // Instruments 11 and 12 are one and the same, under one name.
        std::string names;
        const char* last = nullptr;
        for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
            const char* name = instrument_name(i);
            if ((info.instruments >> i & 1u) != 0 &&
                (last == nullptr || std::strcmp(name, last) != 0)) {
                names += (names.empty() ? "" : ", ") + std::string(name);
                last = name;
            }
        }
        line += "; instruments: " + (names.empty() ? std::string("none") : names);
        switch (info.ending) {
        case KVT_ENDS:
            line += "; ends after " + time(info.song_end);
            break;
        case KVT_LOOPS:
            line += "; loops from " + time(info.loop_start) + " every " + time(info.loop_length);
            break;
        case KVT_UNDECIDED:
            line +=
                "; neither ends nor loops " + search_reach(song->shaper.search()->info().timing);
            break;
        }
        if (size != 0) {
            std::snprintf(text, size, "%s", line.c_str());
        }
        return line.size();
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int kvt_probe(const void* bytes, size_t size, uint64_t file_size) {
    if (bytes == nullptr || size < 2) {
        return 0;
    }
    const auto* start = static_cast<const uint8_t*>(bytes);
    const bool prefix = start[0] == 0;
    const int count = prefix ? start[1] : start[0];
    if (count == 0 || count > CHANNEL_COUNT ||
        size < song_header_size(prefix, static_cast<size_t>(count))) {
        return 0;
    }
    const SongHeader header =
        read_header(SongBytes(start, std::min<size_t>(size, KVT_HEADER_MOST)));
    return std::all_of(header.channels, header.channels + count,
                       [&](uint16_t stream) {
                           return stream >= header.body_start &&
                                  (file_size == 0 || stream < file_size);
                       })
               ? 1
               : 0;
}

size_t kvt_format_time(uint64_t frames, uint32_t rate, char* text, size_t size) {
    if (rate == 0 || (text == nullptr && size != 0)) {
        return 0;
    }
    try {
        const std::string time = format_time(frames, Precision::milliseconds, rate);
        if (size != 0) {
            std::snprintf(text, size, "%s", time.c_str());
        }
        return time.size();
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

size_t kvt_render_s16(kvt_song* song, int16_t* out, size_t frames) {
    if (song == nullptr || out == nullptr) {
        return 0;
    }
    try {
        return render(*song, out, frames);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

size_t kvt_render_float(kvt_song* song, float* out, size_t frames) {
    if (song == nullptr || out == nullptr) {
        return 0;
    }
    // Through a buffer of 16-bit samples, a piece at a time.
    constexpr size_t PIECE = 1024;
    int16_t piece[PIECE * 2];
    const size_t channels = song->settings.channels;
    size_t given = 0;
    try {
        while (given < frames) {
            const size_t n = render(*song, piece, std::min(PIECE, frames - given));
            for (size_t i = 0; i < n * channels; ++i) {
                out[given * channels + i] = static_cast<float>(piece[i]) / 32768.0f;
            }
            given += n;
            if (n == 0) {
                break;
            }
        }
    } catch (const std::bad_alloc&) {
    }
    return given;
}

kvt_code kvt_seek(kvt_song* song, uint64_t frame) {
    if (song == nullptr) {
        return KVT_ERROR_ARGUMENT;
    }
    try {
        return seek(*song, frame);
    } catch (const std::bad_alloc&) {
        return KVT_ERROR_MEMORY;
    }
}

kvt_code kvt_set_audible(kvt_song* song, unsigned audible) {
    if (song == nullptr || (audible & ~unsigned{ALL_CHANNELS}) != 0) {
        return KVT_ERROR_ARGUMENT;
    }
    song->source->set_audible(static_cast<uint8_t>(audible));
    // Frames of a block made with the old set and not yet handed out: the
    // block is made again with the new one, and the frames already given
    // stay given. (At another rate the converter has taken the block in, and
    // the change is heard from the next block the engine makes.)
    if (song->before_pending_kept && song->taken < song->pending.size()) {
        const size_t taken = song->taken;
        const uint64_t position = song->position;
        go_back(*song, song->before_pending);
        make_more(*song, true);
        song->taken = taken;
        song->position = position;
    }
    return KVT_OK;
}

kvt_code kvt_parse_channels(const char* list, unsigned* channels) {
    if (list == nullptr || channels == nullptr) {
        return KVT_ERROR_ARGUMENT;
    }
    unsigned set = 0;
    for (const char* at = list;; at += 2) {
        if (at[0] < '1' || at[0] > '0' + CHANNEL_COUNT || (at[1] != ',' && at[1] != '\0')) {
            return KVT_ERROR_ARGUMENT;
        }
        set |= 1u << (at[0] - '1');
        if (at[1] == '\0') {
            break;
        }
    }
    *channels = set;
    return KVT_OK;
}

uint64_t kvt_tell(const kvt_song* song) {
    return song != nullptr ? song->position : 0;
}

void kvt_channel_levels(const kvt_song* song, uint8_t levels[6]) {
    if (levels == nullptr) {
        return;
    }
    std::fill(levels, levels + CHANNEL_COUNT, uint8_t{0});
    // Past the last frame nothing more is heard, though the engine's voices
    // may still sound where the length or the fade cut the song off.
    if (song == nullptr || song->position >= song->info.length ||
        (song->ended && song->taken == song->pending.size())) {
        return;
    }
    // Each voice's level on the engine's logarithmic scale, as the render
    // pass mixes it, its top byte: a meter that reads like decibels. A voice
    // the render pass skips, or whose level gives no amplitude, reads 0.
    const Engine& engine = song->source->engine();
    for (int slot = 0; slot < CHANNEL_COUNT; ++slot) {
        const ChannelState& c = engine.channels[slot];
        if (engine.voice_table[slot] == 0 || c.phase_step == 0) {
            continue;
        }
        const int32_t level = voice_level(c);
        if (level != 0) {
            levels[slot] = static_cast<uint8_t>(std::min(level, 65535) >> 8);
        }
    }
}

} // extern "C"
