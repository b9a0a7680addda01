/* kvt.h: the KVT song engine as a library.
 *
 * Opens a song (the bytes of a .kvt file), says what it holds, renders it
 * into the caller's buffers as signed 16-bit or float samples, and seeks in
 * it. The engine renders 44100 Hz mono, bit for bit the samples the kvt tool
 * writes; another rate or two channels are made from them afterwards.
 *
 * Each kvt_song is independent of every other: any number may be open at
 * once, on any threads, as long as each song is used by one thread at a time.
 * The library keeps no global state. Nothing is allocated while rendering
 * or seeking at the engine's own rate and channel count.
 *
 * A song file is untrusted input: whatever its bytes, the library reads
 * nothing outside them, never loops without end and never aborts the
 * caller; a song it cannot play is refused through the error below.
 *
 * Typical use:
 *
 *     kvt_error error;
 *     kvt_song* song = kvt_open_file("song.kvt", NULL, &error);
 *     if (!song) { fprintf(stderr, "%s\n", error.message); return 1; }
 *     int16_t buffer[4096];
 *     size_t frames;
 *     while ((frames = kvt_render_s16(song, buffer, 4096)) > 0)
 *         fwrite(buffer, sizeof buffer[0], frames, stdout);
 *     kvt_close(song);
 */
#ifndef KVT_H
#define KVT_H

#include <stddef.h>
#include <stdint.h>

#define KVT_VERSION_MAJOR 1
#define KVT_VERSION_MINOR 2
#define KVT_VERSION_PATCH 0
/* 10000 * major + 100 * minor + patch: 10200 for 1.2.0. */
#define KVT_VERSION_NUMBER (KVT_VERSION_MAJOR * 10000 + KVT_VERSION_MINOR * 100 + KVT_VERSION_PATCH)

#if defined(_WIN32)
#define KVT_API
#else
#define KVT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version as built, "1.2.0", and as KVT_VERSION_NUMBER. */
KVT_API const char* kvt_version(void);
KVT_API int kvt_version_number(void);

/* What went wrong. */
typedef enum kvt_code {
    KVT_OK = 0,
    KVT_ERROR_ARGUMENT = 1,   /* a null pointer, or a setting out of range */
    KVT_ERROR_FILE = 2,       /* the file cannot be read (the message says why) */
    KVT_ERROR_TOO_LARGE = 3,  /* a song of 2 GiB or more */
    KVT_ERROR_NOT_A_SONG = 4, /* the bytes are no song the engine can play */
    KVT_ERROR_MEMORY = 5,     /* out of memory */
    KVT_ERROR_UNSUPPORTED = 6 /* asked for what this build cannot do (another rate) */
} kvt_code;

typedef struct kvt_error {
    kvt_code code;
    char message[256]; /* one line for people, without the file name */
} kvt_error;

/* A short text for each code ("not a song", ...). */
KVT_API const char* kvt_code_text(kvt_code code);

/* Frames a second the engine renders: its own rate, 44100. */
#define KVT_ENGINE_RATE 44100

/* How a song is rendered. kvt_default_settings gives what kvt render does:
 * 44100 Hz, mono, a song that ends plays to its end, a song that loops plays
 * its intro and two passes of its loop and then fades out over 5 seconds. */
typedef struct kvt_settings {
    uint32_t rate;     /* frames a second, 8000 to 384000; 44100 is the engine's own */
    uint32_t channels; /* 1, or 2: both channels carry the same samples */
    uint32_t loops;    /* passes of the loop before the fade, 1 or more */
    uint32_t fade_ms;  /* the fade after the last pass, 0 for none */
    int forever;       /* not 0: a song that loops never ends; loops and fade unused */
} kvt_settings;

KVT_API kvt_settings kvt_default_settings(void);

typedef struct kvt_song kvt_song;

/* Opens a song from the bytes of a .kvt file; the library keeps its own
 * copy. settings may be null for the defaults; error may be null. Null on
 * failure, with the reason in error. Opening returns at once: the song's
 * length is learned as it renders (see kvt_length). */
KVT_API kvt_song* kvt_open_memory(const void* bytes, size_t size, const kvt_settings* settings,
                                  kvt_error* error);
/* The same for a file, read whole. */
KVT_API kvt_song* kvt_open_file(const char* path, const kvt_settings* settings, kvt_error* error);
/* Closes the song; null is allowed. */
KVT_API void kvt_close(kvt_song* song);

/* How the song goes on over time. */
typedef enum kvt_ending {
    KVT_ENDS = 0,     /* the song ends by itself */
    KVT_LOOPS = 1,    /* the song repeats a part of itself for ever */
    KVT_UNDECIDED = 2 /* neither was seen where the search looked: its first
                         30 minutes, or less where the song reads so many
                         events that the search stopped at its limit of work
                         (80 million events, about a quarter of a second) */
} kvt_ending;

/* What the song holds. Times are in frames at the song's settings' rate,
 * exact at every rate and loop count the settings take (the longest, at
 * UINT32_MAX loops and 384000 Hz, is some 6.6 x 10^16 frames); a time that
 * would pass UINT64_MAX - 1 frames reads UINT64_MAX - 1. */
typedef struct kvt_info {
    int channels;         /* channels the song plays, 1 to 6 */
    uint32_t instruments; /* bit i: a note on instrument i (0 to 16) is heard */
    kvt_ending ending;
    uint64_t length;      /* frames kvt_render gives in all, the fade included;
                             UINT64_MAX when it plays for ever */
    uint64_t song_end;    /* KVT_ENDS: where the song ends */
    uint64_t loop_start;  /* KVT_LOOPS: where the heard loop starts */
    uint64_t loop_length; /* KVT_LOOPS: the length of its first pass */
} kvt_info;

/* The facts come from a search that runs the song's sequencer without
 * rendering, a song's length included. Rendering runs it a step a block, far
 * ahead of the song, so that it has decided long before the render reaches
 * the place where the song's length or fade changes a sample (and where it
 * has not, the render finishes it there: the samples are the same either
 * way). kvt_get_info gives every fact at once: where the search has not yet
 * decided, it finishes it first, which takes at most about a quarter of a
 * second (a few milliseconds for most songs). So does kvt_describe, and a
 * seek ahead, which must know where the song ends. */
KVT_API kvt_code kvt_get_info(const kvt_song* song, kvt_info* info);

/* What kvt_length answers while the song's length is not known yet. No song
 * is 0 frames long: every song has its lead-in. */
#define KVT_LENGTH_UNKNOWN 0

/* The song's length in frames, as kvt_get_info gives it, once the search
 * has decided; KVT_LENGTH_UNKNOWN until then, and for a null song. It never
 * waits, so a caller that must not (a player's streaming thread) asks it
 * between renders and learns the length when it is there: for most songs
 * within the first few thousand frames rendered. A song opened with
 * forever, whose rendering does not depend on its length, runs the search
 * here rather than as it renders, a step for each block rendered since the
 * last call, so that a caller that never asks does not pay for it. */
KVT_API uint64_t kvt_length(const kvt_song* song);

/* Runs the search on without rendering, for a player that waits between
 * renders (or is paused) and wants the length sooner than rendering learns
 * it: by at least work units of the search's work (a sequencer call or an
 * event read is one), and at most one sequencer call more (some 24,000
 * events at the most), or until it has decided. What a unit costs depends
 * on the song: 2^20 take some 65 ms where the song reads few events a call,
 * 3 ms where it reads thousands; the whole search, for any song, at most
 * about a quarter of a second, and UINT64_MAX finishes it. The song does
 * not move, and the samples rendered are the same however the search is
 * run. Answers kvt_length's answer after the work: the
 * length, or KVT_LENGTH_UNKNOWN while the search has not decided (and for
 * a null song). Work 0 runs nothing. (Version 1.2.0.) */
KVT_API uint64_t kvt_learn_length(kvt_song* song, uint64_t work);

/* The name of instrument index (0 to 16), as kvt info prints it; null for
 * another index. */
KVT_API const char* kvt_instrument_name(int index);

/* A time as kvt info prints it: "m:ss.mmm", or "h:mm:ss.mmm" from an hour
 * on, of a number of frames at a rate, to the nearest millisecond. Writes
 * at most size bytes into text, the ending zero included (text may be null
 * when size is 0), and returns the length of the whole time, as snprintf
 * does; 0 for a rate of 0. */
KVT_API size_t kvt_format_time(uint64_t frames, uint32_t rate, char* text, size_t size);

/* One line for people that says what the song holds, as the players'
 * plug-ins show it: "6 channels; instruments: kick, piano; ends after
 * 1:05.132" (or "loops from 0:16.887 every 0:39.999"). Writes at most size
 * bytes into text, the ending zero included (text may be null when size is
 * 0), and returns the length of the whole line, as snprintf does; 0 for a
 * null song. */
KVT_API size_t kvt_describe(const kvt_song* song, char* text, size_t size);

/* The most bytes of a file's start that kvt_probe reads: a song's header. */
#define KVT_HEADER_MOST 20

/* Whether a file could be a song, by its first bytes (up to
 * KVT_HEADER_MOST of them). The format has no magic number: what the header
 * allows checking is that it is whole, that it names one to six channels,
 * and that every channel's stream starts after it and, where file_size is
 * not 0, inside the file. Not 0 makes the file a possible song, not a
 * certain one; the library itself opens any bytes. */
KVT_API int kvt_probe(const void* bytes, size_t size, uint64_t file_size);

/* Render the next frames into out (frames * channels samples, interleaved).
 * Return the frames written: as many as asked for until the song's length
 * is reached, fewer at the end, then 0. Floats are the 16-bit samples
 * divided by 32768. */
KVT_API size_t kvt_render_s16(kvt_song* song, int16_t* out, size_t frames);
KVT_API size_t kvt_render_float(kvt_song* song, float* out, size_t frames);

/* Moves to a frame, counted from the start; at or past the song's length it
 * moves to the end at once. What is rendered next is exactly what an
 * uninterrupted render gives from that frame on. A seek renders from the
 * nearest place at or before the frame that it can start from: where the
 * song stands, the start, or (at 44100 Hz) one of the places the song kept
 * as it played, at most 95 seconds of song apart at first (farther apart
 * after many hours). It renders at most 2^28 samples of the engine (101
 * minutes of song, about half a second of work) from there, 2^26 (25
 * minutes) at another rate, where the converter takes most of the time; a
 * frame farther than that is refused with KVT_ERROR_ARGUMENT, and the song
 * stays where it was. So a seek back to anything played at 44100 Hz is
 * cheap, and no seek takes much more than a second. */
KVT_API kvt_code kvt_seek(kvt_song* song, uint64_t frame);
/* The frame that is rendered next. */
KVT_API uint64_t kvt_tell(const kvt_song* song);

/* How much each of the six channels sounds at the current position, 0
 * (silent or not played) to 255, for level meters and scopes: the voice's
 * level after the engine's last block, on the engine's logarithmic scale
 * (envelope, volume and expression added), so that it reads like a meter in
 * decibels. Once the song has ended every level reads 0. */
KVT_API void kvt_channel_levels(const kvt_song* song, uint8_t levels[6]);

/* The six channels as a set: bit 0 is channel 1 ... bit 5 channel 6. */
#define KVT_ALL_CHANNELS 0x3F

/* Which channels are heard, from the next frame rendered on (at another rate
 * than 44100 Hz, from the next block of 128 engine frames: what the rate
 * converter has taken in keeps the set it was made with): every channel at
 * open, KVT_ALL_CHANNELS. A channel left
 * out still plays: its notes and commands go on (the tempo included), so
 * the song's length stays and putting it back gives the full mix again;
 * only its voice is not added into the mix. The mix is the 16-bit wrapping
 * sum of the channels' voices, so at 44100 Hz mono the six renders of one
 * channel each (1 << c), added with 16-bit wrap, are the full mix sample
 * for sample, and a render without channel c is the full mix minus that
 * channel's render. A seek keeps the set. KVT_ERROR_ARGUMENT for a null song
 * or a bit above the sixth, and the set stays as it was. (Version 1.2.0.) */
KVT_API kvt_code kvt_set_audible(kvt_song* song, unsigned audible);

/* The channels of a list such as "2,5" (numbers 1 to 6 between commas, in
 * any order, each once or more) as a set of kvt_set_audible's bits, 0x12
 * for "2,5": the one way the tool, the players' plug-ins and the page read
 * channel lists. KVT_ERROR_ARGUMENT, and *channels unchanged, for anything
 * else ("", "0", "7", "2,", "1 2", null). (Version 1.2.0.) */
KVT_API kvt_code kvt_parse_channels(const char* list, unsigned* channels);

#ifdef __cplusplus
}
#endif

#endif /* KVT_H */
