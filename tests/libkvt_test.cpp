// The library as its callers meet it: the shared libkvt through kvt.h. Its
// samples are compared with what the kvt tool writes (kvt render --engine),
// its seeks with an uninterrupted render of the same song.
#include <gtest/gtest.h>
#include <kvt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "song_generator.h"

// Allocations counted while a test asks for it (not in a sanitizer build,
// whose allocator stays in place).
#if KVT_TEST_COUNT_ALLOCATIONS
namespace {
// Kept per thread, so that allocations made by other threads at the same time do not reach the
// count. A test clears allocations, sets counting around the calls it measures and clears it again
// before it asserts.
thread_local bool counting = false;
thread_local long allocations = 0;
} // namespace

// GCC takes free() of what this operator new returns for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    // Replacing this operator also catches new[] and std::vector, whose default forms end up here.
    // Memory taken straight from malloc is not counted.
    if (counting) {
        ++allocations;
    }
    // malloc(0) may return null, which would look like a failure here, while operator new has to
    // give a real pointer even for size 0. So one byte is asked for instead.
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// The memory comes from malloc above, so both forms of delete have to hand it to free. The
// compiler may call the sized form below wherever it knows the size, hence the pair.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
#endif

namespace {

namespace fs = std::filesystem;
using Samples = std::vector<int16_t>;

// Takes the bare name: "demo" becomes KVT_SONG_DIR/demo.kvt.
std::string song_path(const std::string& name) {
    return std::string(KVT_SONG_DIR) + "/" + name + ".kvt";
}

// A file that cannot be opened gives an empty vector and no failure of its own; callers notice it
// by the size or by what the library answers.
std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What kvt render --engine writes for the song with these extra words, as
// raw 16-bit samples.
Samples tool_render(const std::string& song, const std::string& words) {
    // Named after this process: other test runs may share the folder.
    const fs::path out =
        fs::path(::testing::TempDir()) / ("libkvt_tool." + std::to_string(getpid()) + ".raw");
    // The extra words go to the shell unquoted so that it splits them: "--loops 1 --fade 1.5"
    // arrives as four arguments, and an empty string adds none.
    const std::string command = std::string(KVT_TEST_KVT) + " render --engine -q " + song + " -o " +
                                out.string() + " --format raw " + words;
    const int status = std::system(command.c_str());
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed run the function still returns what it finds, and the caller's comparison of
    // sizes fails in turn.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    const std::vector<uint8_t> bytes = read_bytes(out);
    // Two bytes make a sample, and an odd last byte is dropped: 7 bytes give 3 samples, of which
    // memcpy takes 6 bytes. The bytes are taken in the machine's own order.
    Samples samples(bytes.size() / 2);
    // An empty vector may have a null data(), which memcpy must not be given even for a length of
    // 0.
    if (!samples.empty()) {
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    }
    fs::remove(out);
    return samples;
}

// Lets unique_ptr close the song on each way out of a test, including the early return of a failed
// ASSERT.
struct SongCloser {
    void operator()(kvt_song* song) const { kvt_close(song); }
};
using Song = std::unique_ptr<kvt_song, SongCloser>;

// May return null after recording the failure, so callers check the result before they use it. The
// error record starts zeroed, which keeps its message printable whatever the library writes.
Song open_song(const std::string& path, const kvt_settings& settings) {
    kvt_error error{};
    Song song(kvt_open_file(path.c_str(), &settings, &error));
    EXPECT_NE(song, nullptr) << path << ": " << error.message;
    return song;
}

// Everything the song renders, in pieces of `piece` frames.
Samples render_all(kvt_song* song, uint32_t channels, size_t piece = 1000) {
    // Starts from the song's current position, so after a seek it gives just the rest. The
    // channels must be those the song was opened with, since they size the buffer, and the song
    // must have an end: with forever set this loop would not finish.
    Samples all;
    Samples buffer(piece * channels);
    size_t frames = 0;
    // A call may give fewer frames than asked, and 0 means the end. With 2 channels and pieces of
    // 1000 the buffer holds 2000 samples; a last call that answers 250 frames adds the first 500
    // of them.
    while ((frames = kvt_render_s16(song, buffer.data(), piece)) > 0) {
        all.insert(all.end(), buffer.begin(),
                   buffer.begin() + static_cast<long>(frames * channels));
    }
    return all;
}

// Begins with the library's defaults, so a field not named here keeps a valid value. The fade is
// in milliseconds, while the tool's --fade takes seconds.
kvt_settings settings_with(uint32_t rate, uint32_t channels, uint32_t loops, uint32_t fade_ms,
                           int forever = 0) {
    kvt_settings s = kvt_default_settings();
    s.rate = rate;
    s.channels = channels;
    s.loops = loops;
    s.fade_ms = fade_ms;
    s.forever = forever;
    return s;
}

// Whether this build converts sample rates (it has libsoxr).
bool converts_rates() {
    return KVT_TEST_SOXR;
}

TEST(Library, VersionIsTheHeaders) {
    const std::string expected = std::to_string(KVT_VERSION_MAJOR) + "." +
                                 std::to_string(KVT_VERSION_MINOR) + "." +
                                 std::to_string(KVT_VERSION_PATCH);
    EXPECT_EQ(kvt_version(), expected);
    EXPECT_EQ(kvt_version_number(), KVT_VERSION_NUMBER);
    EXPECT_EQ(std::string(KVT_TEST_LIBRARY_VERSION), expected) << "the shared library's version";
}

// Each case: the song, the library's settings and the tool's words for the
// same render.
struct ToolCase {
    // settings and words have to describe the same render, such as a fade_ms of 1500 and "--fade
    // 1.5". converted marks the cases that need libsoxr, which are passed over in a build without
    // it.
    const char* song;
    kvt_settings settings;
    const char* words;
    bool converted;
};

TEST(Library, RendersWhatTheToolRenders) {
    // Where words leave an option out, the case also holds the tool's default to the library's:
    // "--channels 2" alone has to match 2 loops and a fade of 5000 ms.
    const ToolCase cases[] = {
        {"demo", kvt_default_settings(), "", false},
        {"pixel_parade", kvt_default_settings(), "", false},
        {"pixel_parade", settings_with(44100, 1, 1, 1500), "--loops 1 --fade 1.5", false},
        {"pixel_parade", settings_with(44100, 1, 3, 0), "--loops 3 --fade 0", false},
        {"cowbell_bossa", settings_with(44100, 2, 2, 5000), "--channels 2", false},
        {"demo", settings_with(48000, 2, 2, 5000), "--rate 48000 --channels 2", true},
        {"pixel_parade", settings_with(22050, 1, 1, 2000), "--rate 22050 --loops 1 --fade 2", true},
    };
    const bool converts = converts_rates();
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(std::string(c.song) + " " + c.words);
        if (c.converted && !converts) {
            continue;
        }
        Song song = open_song(song_path(c.song), c.settings);
        ASSERT_NE(song, nullptr);
        // 777 is no multiple of the 128 frames in a block (6 * 128 + 9), so calls end in the
        // middle of blocks and the library has to carry the remainder over to the next call.
        const Samples samples = render_all(song.get(), c.settings.channels, 777);
        const Samples expected = tool_render(song_path(c.song), c.words);
        ASSERT_EQ(samples.size(), expected.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print the samples.
        EXPECT_TRUE(samples == expected);
        kvt_info info{};
        ASSERT_EQ(kvt_get_info(song.get(), &info), KVT_OK);
        // length counts frames, the vector counts samples, hence the factor.
        EXPECT_EQ(info.length * c.settings.channels, samples.size()) << "the length said";
        EXPECT_EQ(kvt_tell(song.get()), info.length);
        int16_t more[16];
        EXPECT_EQ(kvt_render_s16(song.get(), more, 8), 0u) << "nothing after the end";
    }
}

// A song opens at once and learns its length as it renders: unknown at
// first, then the length a caller that asked for the facts at once was
// given, with the same samples either way. The facts, a description and a
// seek ahead learn it on demand; a seek back to the start does not.
TEST(Library, LearnsTheLengthAsItRenders) {
    const struct {
        const char* song;
        kvt_settings settings;
        bool converted;
    } cases[] = {
        {"demo", kvt_default_settings(), false},
        {"pixel_parade", kvt_default_settings(), false},
        {"pixel_parade", settings_with(44100, 2, 1, 0), false},
        {"pixel_parade", settings_with(44100, 1, 2, 5000, 1), false},
        {"cowbell_bossa", settings_with(48000, 2, 2, 5000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.song);
        if (c.converted && !converts_rates()) {
            continue;
        }
        Song asked = open_song(song_path(c.song), c.settings);
        Song learning = open_song(song_path(c.song), c.settings);
        ASSERT_TRUE(asked && learning);
        EXPECT_EQ(kvt_length(learning.get()), KVT_LENGTH_UNKNOWN);
        EXPECT_EQ(kvt_seek(learning.get(), 0), KVT_OK);
        EXPECT_EQ(kvt_length(learning.get()), KVT_LENGTH_UNKNOWN) << "a seek back";
        kvt_info info{};
        ASSERT_EQ(kvt_get_info(asked.get(), &info), KVT_OK);
        EXPECT_EQ(kvt_length(asked.get()), info.length);
        const uint32_t channels = c.settings.channels;
        Samples expected(size_t{4096} * channels);
        Samples got(expected.size());
        uint64_t rendered = 0;
        uint64_t learned_at = UINT64_MAX;
        for (;;) {
            const size_t n = kvt_render_s16(asked.get(), expected.data(), 4096);
            ASSERT_EQ(kvt_render_s16(learning.get(), got.data(), 4096), n);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n * channels),
                                   expected.begin()))
                << "frames from " << rendered;
            rendered += n;
            if (learned_at == UINT64_MAX && kvt_length(learning.get()) != KVT_LENGTH_UNKNOWN) {
                learned_at = rendered;
                EXPECT_EQ(kvt_length(learning.get()), info.length);
            }
            if (n == 0 || rendered > uint64_t{44100} * 120) {
                break;
            }
        }
        // Within the first second's frames for these songs.
        EXPECT_LE(learned_at, uint64_t{c.settings.rate});
        char said[256];
        char told[256];
        Song described = open_song(song_path(c.song), c.settings);
        ASSERT_NE(described, nullptr);
        kvt_describe(described.get(), said, sizeof said);
        kvt_describe(asked.get(), told, sizeof told);
        EXPECT_STREQ(said, told);
        EXPECT_EQ(kvt_length(described.get()), info.length) << "learned by the description";
        Song sought = open_song(song_path(c.song), c.settings);
        ASSERT_NE(sought, nullptr);
        EXPECT_EQ(kvt_seek(sought.get(), 1000), KVT_OK);
        EXPECT_EQ(kvt_length(sought.get()), info.length) << "learned by a seek ahead";
    }
}

// kvt_learn_length runs the search on by a bounded amount of work without
// rendering: the song stays at its start, a song whose search reads tens of
// millions of events takes many steps, the answer is the length the facts
// give, and the samples are those of a song that only rendered, whether it
// learned before rendering or between renders.
TEST(Library, LearnsTheLengthInStepsWithoutRendering) {
    // Six channels near the per-tick event bound on every tick, in a loop
    // the search finds after some 50 million events.
    std::vector<uint8_t> heavy = {6};
    for (int k = 0; k < 6; ++k) {
        heavy.insert(heavy.end(), {19, 0});
    }
    heavy.insert(heavy.end(), 6, 0);
    heavy.insert(heavy.end(), {0xE7, 0xFF, 0x01, 0xE4, 0x04, 0xE4, 0xFF, 0xE4, 0xFF});
    heavy.insert(heavy.end(), 15, 0xF7);
    heavy.insert(heavy.end(), {0xE5, 0xE0, 0xE5, 0xE5, 0xE2, 22, 0});
    const std::vector<uint8_t> pixel_parade = read_bytes(song_path("pixel_parade"));
    const struct {
        const char* name;
        const std::vector<uint8_t>& bytes;
        kvt_settings settings;
        size_t rendered_first; // frames rendered before the search is run on
        int least_steps;       // a step is at most 2^16 units and one call more
    } cases[] = {
        {"pixel_parade", pixel_parade, kvt_default_settings(), 0, 1},
        {"pixel_parade after a render", pixel_parade, kvt_default_settings(), 1000, 1},
        {"pixel_parade for ever", pixel_parade, settings_with(44100, 1, 2, 5000, 1), 0, 1},
        {"pixel_parade at 48000 Hz", pixel_parade, settings_with(48000, 2, 2, 5000), 0, 1},
        {"heavy", heavy, kvt_default_settings(), 0, 500},
    };
    constexpr uint64_t STEP = uint64_t{1} << 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.settings.rate != KVT_ENGINE_RATE && !converts_rates()) {
            continue;
        }
        const auto open = [&c] {
            return Song(kvt_open_memory(c.bytes.data(), c.bytes.size(), &c.settings, nullptr));
        };
        Song asked = open();
        Song learning = open();
        ASSERT_TRUE(asked && learning);
        kvt_info info{};
        ASSERT_EQ(kvt_get_info(asked.get(), &info), KVT_OK);
        const uint32_t channels = c.settings.channels;
        Samples first(c.rendered_first * channels);
        ASSERT_EQ(kvt_render_s16(learning.get(), first.data(), c.rendered_first), c.rendered_first);
        EXPECT_EQ(kvt_learn_length(learning.get(), 0), KVT_LENGTH_UNKNOWN) << "work 0 runs nothing";
        int steps = 1;
        while (kvt_learn_length(learning.get(), STEP) == KVT_LENGTH_UNKNOWN && steps < 10000) {
            ++steps;
        }
        EXPECT_EQ(kvt_length(learning.get()), info.length);
        EXPECT_EQ(kvt_learn_length(learning.get(), STEP), info.length);
        EXPECT_EQ(kvt_tell(learning.get()), c.rendered_first) << "nothing rendered";
        EXPECT_GE(steps, c.least_steps);
        // The whole song, or 150 seconds of one that plays for ever.
        const auto rest = [channels](kvt_song* song, size_t frames) {
            Samples all(frames * channels);
            all.resize(kvt_render_s16(song, all.data(), frames) * channels);
            return all;
        };
        const size_t most = size_t{44100} * 150;
        Samples learned = rest(learning.get(), most - c.rendered_first);
        learned.insert(learned.begin(), first.begin(), first.end());
        Song plain = open();
        EXPECT_EQ(learned, rest(plain.get(), most));
    }
    EXPECT_EQ(kvt_learn_length(nullptr, STEP), KVT_LENGTH_UNKNOWN);
}

TEST(Library, FloatsAreTheSixteenBitSamplesScaled) {
    const kvt_settings s = settings_with(44100, 2, 1, 1000);
    // Rendering moves a song's position, so the two formats need a song each, advanced in step by
    // equal calls.
    Song a = open_song(song_path("pixel_parade"), s);
    Song b = open_song(song_path("pixel_parade"), s);
    ASSERT_TRUE(a && b);
    std::vector<int16_t> ints(size_t{2} * 5000);
    std::vector<float> floats(size_t{2} * 5000);
    size_t n = 0;
    while ((n = kvt_render_s16(a.get(), ints.data(), 5000)) > 0) {
        ASSERT_EQ(kvt_render_float(b.get(), floats.data(), 5000), n);
        for (size_t i = 0; i < 2 * n; ++i) {
            // Exact equality is right here: a float holds any 16-bit integer exactly, and dividing
            // by a power of two loses nothing. -32768 becomes -1.0 and 16384 becomes 0.5.
            ASSERT_EQ(floats[i], static_cast<float>(ints[i]) / 32768.0f);
        }
    }
    EXPECT_EQ(kvt_render_float(b.get(), floats.data(), 5000), 0u);
}

TEST(Library, SaysWhatTheSongHolds) {
    Song demo = open_song(song_path("demo"), kvt_default_settings());
    Song looped = open_song(song_path("pixel_parade"), kvt_default_settings());
    ASSERT_TRUE(demo && looped);
    kvt_info info{};
    ASSERT_EQ(kvt_get_info(demo.get(), &info), KVT_OK);
    EXPECT_EQ(info.channels, 6);
    EXPECT_EQ(info.ending, KVT_ENDS);
    // Times are counted in blocks of 128 frames: 22440 * 128 = 2872320 frames, about 65 seconds at
    // 44100 Hz. A song that ends by itself gets no fade, so its length is the same number.
    EXPECT_EQ(info.song_end, 22440u * 128);
    EXPECT_EQ(info.length, info.song_end);
    // kick, snare, closed and open hi-hat, clap, piano, bass-pluck, the two
    // sampled waves: what kvt info lists.
    EXPECT_EQ(info.instruments, 0x4FE8u);
    ASSERT_EQ(kvt_get_info(looped.get(), &info), KVT_OK);
    EXPECT_EQ(info.ending, KVT_LOOPS);
    EXPECT_EQ(info.loop_start, 5818u * 128);
    EXPECT_EQ(info.loop_length, 13781u * 128);
    // The lead-in once, the loop twice and a fade of 5 seconds, which are the default settings:
    // 33380 * 128 + 220500 = 4493140 frames.
    EXPECT_EQ(info.length, (5818u + 2 * 13781u) * 128 + 5 * 44100);
    if (converts_rates()) {
        Song parade = open_song(song_path("pixel_parade"), settings_with(48000, 1, 2, 5000, 1));
        ASSERT_NE(parade, nullptr);
        ASSERT_EQ(kvt_get_info(parade.get(), &info), KVT_OK);
        // forever overrides the 2 loops and the fade also given, and UINT64_MAX stands for a
        // length without end.
        EXPECT_EQ(info.length, UINT64_MAX) << "played for ever";
        // Adding 22050, half the divisor, rounds to the nearest frame: 744704 frames at 44100 Hz
        // become 810562 at 48000 Hz. The product is above 35 thousand million, so it needs 64
        // bits.
        EXPECT_EQ(info.loop_start, (5818ull * 128 * 48000 + 22050) / 44100) << "at its own rate";
    }
    EXPECT_STREQ(kvt_instrument_name(6), "kick");
    EXPECT_EQ(kvt_instrument_name(17), nullptr);
    EXPECT_EQ(kvt_instrument_name(-1), nullptr);
}

TEST(Library, TimesAsKvtInfoPrintsThem) {
    const struct {
        uint64_t frames;
        uint32_t rate;
        size_t size;
        const char* text; // what lands in a buffer of that size
        size_t length;
    } cases[] = {
        {5818ull * 128, KVT_ENGINE_RATE, 32, "0:16.887", 8},
        {(5818ull + 13781) * 128, KVT_ENGINE_RATE, 32, "0:56.886", 8},
        {3600ull * 48000, 48000, 32, "1:00:00.000", 11},
        {5818ull * 128, KVT_ENGINE_RATE, 5, "0:16", 8},
        {5818ull * 128, KVT_ENGINE_RATE, 0, "", 8},
        {5818ull * 128, 0, 32, "", 0},
    };
    for (const auto& c : cases) {
        char text[32] = "";
        EXPECT_EQ(kvt_format_time(c.frames, c.rate, text, c.size), c.length) << c.frames;
        EXPECT_STREQ(text, c.text) << c.frames;
    }
    EXPECT_EQ(kvt_format_time(60ull * KVT_ENGINE_RATE, KVT_ENGINE_RATE, nullptr, 0), 8u);
}

// The line the players' plug-ins show: what the song holds, its times at
// the song's own rate as kvt info says them, cut as snprintf cuts.
TEST(Library, DescribesWhatTheSongHolds) {
    const struct {
        const char* song;
        uint32_t rate;
        const char* line;
    } cases[] = {
        {"demo", 44100,
         "6 channels; instruments: sampled-square, sampled-triangle, kick, snare, closed-hihat, "
         "open-hihat, clap, piano, bass-pluck; ends after 1:05.132"},
        {"pixel_parade", 44100,
         "6 channels; instruments: square, saw, triangle, sampled-square, sampled-saw, kick, "
         "snare, closed-hihat; loops from 0:16.887 every 0:39.999"},
        {"pixel_parade", 48000,
         "6 channels; instruments: square, saw, triangle, sampled-square, sampled-saw, kick, "
         "snare, closed-hihat; loops from 0:16.887 every 0:39.999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.song) + " at " + std::to_string(c.rate));
        if (c.rate != 44100 && !converts_rates()) {
            continue;
        }
        Song song = open_song(song_path(c.song), settings_with(c.rate, 1, 2, 5000));
        ASSERT_NE(song, nullptr);
        char line[512];
        EXPECT_EQ(kvt_describe(song.get(), line, sizeof line), std::strlen(c.line));
        EXPECT_STREQ(line, c.line);
        char cut[11];
        EXPECT_EQ(kvt_describe(song.get(), cut, sizeof cut), std::strlen(c.line));
        EXPECT_STREQ(cut, "6 channels");
        EXPECT_EQ(kvt_describe(song.get(), nullptr, 0), std::strlen(c.line));
    }
    EXPECT_EQ(kvt_describe(nullptr, nullptr, 0), 0u);
}

// What a header allows checking: whole, one to six channels, each stream
// after it and inside the file where its size is known.
TEST(Library, ProbesWhetherBytesCouldBeASong) {
    // One channel: its stream at 9, the phrase table at 9, two reserved words.
    const std::vector<uint8_t> one = {1, 9, 0, 9, 0, 0, 0, 0, 0, 0x80};
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t file_size;
        int could_be;
    } cases[] = {
        {"a song of one channel", one, 10, 1},
        {"its size not known", one, 0, 1},
        {"the same after a zero byte", {0, 1, 10, 0, 10, 0, 0, 0, 0, 0, 0x80}, 11, 1},
        {"no bytes", {}, 0, 0},
        {"no channel", {0, 0, 0, 0}, 4, 0},
        {"seven channels", {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20, 0},
        {"the header cut short", {1, 9, 0, 9}, 0, 0},
        {"a stream inside the header", {1, 3, 0, 9, 0, 0, 0, 0, 0, 0x80}, 10, 0},
        {"a stream past the file's end", {1, 12, 0, 9, 0, 0, 0, 0, 0, 0x80}, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kvt_probe(c.bytes.data(), c.bytes.size(), c.file_size), c.could_be);
    }
    for (const char* name : {"demo", "pixel_parade", "cowbell_bossa"}) {
        const std::vector<uint8_t> bytes = read_bytes(song_path(name));
        EXPECT_EQ(
            kvt_probe(bytes.data(), std::min<size_t>(bytes.size(), KVT_HEADER_MOST), bytes.size()),
            1)
            << name;
    }
    EXPECT_EQ(kvt_probe(nullptr, 0, 0), 0);
}

// Seeks to each frame of the list in turn, renders a stretch after each and
// compares it with the uninterrupted render.
void expect_exact_seeks(const std::string& path, const kvt_settings& s,
                        const std::vector<uint64_t>& targets) {
    // One song is rendered straight through as the reference, the other is only moved by seeks. A
    // failed ASSERT below leaves this helper alone, and the calling test goes on with its next
    // call.
    Song whole = open_song(path, s);
    Song song = open_song(path, s);
    ASSERT_TRUE(whole && song);
    const Samples all = render_all(whole.get(), s.channels);
    const uint64_t length = all.size() / s.channels;
    const size_t stretch = 3000;
    Samples got(stretch * s.channels);
    for (const uint64_t target : targets) {
        SCOPED_TRACE("seek to " + std::to_string(target));
        ASSERT_EQ(kvt_seek(song.get(), target), KVT_OK);
        // A seek past the end succeeds and stops at the end, so kvt_tell gives the length and not
        // the number asked for.
        const uint64_t at = std::min(target, length);
        EXPECT_EQ(kvt_tell(song.get()), at);
        // This also moves the song on, which sets where the next seek starts: after target 0 it
        // stands at 3000, so the seek to 1 already goes back.
        const size_t n = kvt_render_s16(song.get(), got.data(), stretch);
        // Near the end the stretch is cut to the frames left, and at the end it is 0, which leaves
        // two empty vectors to compare.
        ASSERT_EQ(n, std::min<uint64_t>(stretch, length - at));
        const Samples expected(all.begin() + static_cast<long>(at * s.channels),
                               all.begin() + static_cast<long>((at + n) * s.channels));
        EXPECT_TRUE(Samples(got.begin(), got.begin() + static_cast<long>(n * s.channels)) ==
                    expected);
    }
}

TEST(Library, SeeksExactlyForwardAndBack) {
    // Into the lead-in, mid-block, back, inside the fade, past the end and
    // back again from there.
    const std::vector<uint64_t> targets = {0,       1,       511,     300000,  129,    1234567,
                                           1234000, 1476000, 1500000, 9999999, 777777, 0};
    expect_exact_seeks(song_path("pixel_parade"), settings_with(44100, 1, 1, 3000), targets);
    // Targets are frames, so the same list has to work unchanged with two samples to a frame.
    expect_exact_seeks(song_path("pixel_parade"), settings_with(44100, 2, 1, 3000), targets);
    if (converts_rates()) {
        expect_exact_seeks(song_path("pixel_parade"), settings_with(32000, 2, 1, 3000), targets);
    }
}

TEST(Library, SongsThatPlayForEverRenderAndSeekOn) {
    Song song = open_song(song_path("pixel_parade"), settings_with(44100, 1, 2, 5000, 1));
    ASSERT_NE(song, nullptr);
    // 158760000 frames, against 4493140 for the same song with 2 loops and a 5 second fade; the
    // position must not be cut to that length.
    const uint64_t far = 60ull * 60 * 44100; // an hour in: past any plan's length
    ASSERT_EQ(kvt_seek(song.get(), far), KVT_OK);
    EXPECT_EQ(kvt_tell(song.get()), far);
    int16_t samples[4096];
    EXPECT_EQ(kvt_render_s16(song.get(), samples, 4096), 4096u);
}

// Lengths at the largest loop counts, fades and rates the settings take,
// worked out apart from the library: pixel_parade's intro is 5818 blocks
// and its loop 13781.
TEST(Library, LengthsAreExactAtEveryLoopCountAndRate) {
    const struct {
        uint32_t rate;
        uint32_t loops;
        uint32_t fade_ms;
        uint64_t length;
    } cases[] = {
        {44100, 300000000, 5000, 529190400965204},
        {44100, UINT32_MAX, 5000, 7576184870391764},
        {384000, 30000000, 5000, 460791649220824},
        {384000, 300000000, 5000, 4607916416567763},
        {384000, UINT32_MAX, 5000, 65969500912254816},
        {384000, UINT32_MAX, UINT32_MAX, 65971150177776091},
        {8000, UINT32_MAX, 5000, 1374364602338642},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.loops) + " loops");
        if (c.rate != 44100 && !converts_rates()) {
            continue;
        }
        Song song =
            open_song(song_path("pixel_parade"), settings_with(c.rate, 1, c.loops, c.fade_ms));
        ASSERT_NE(song, nullptr);
        kvt_info info{};
        ASSERT_EQ(kvt_get_info(song.get(), &info), KVT_OK);
        EXPECT_EQ(info.length, c.length);
    }
}

// A seek renders from the nearest place it can start from, and only so far:
// one beyond reach is refused at once, and the song plays on from where it
// was as if nothing had been asked.
TEST(Library, SeeksBeyondReachAreRefusedAndTheSongStays) {
    constexpr uint64_t REACH = uint64_t{1} << 28; // engine samples
    const struct {
        const char* what;
        kvt_settings settings;
        uint64_t target;
    } cases[] = {
        {"the last frame of a song played for ever", settings_with(44100, 1, 2, 5000, 1),
         UINT64_MAX},
        {"one frame beyond reach", settings_with(44100, 1, 2, 5000, 1), 1000 + REACH + 1},
        {"a day into a song of many loops", settings_with(44100, 2, UINT32_MAX, 5000),
         24ull * 3600 * 44100},
        {"beyond reach at another rate", settings_with(48000, 2, 2, 5000, 1),
         1000 + (REACH / 4 * 48000 + 22050) / 44100 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.settings.rate != 44100 && !converts_rates()) {
            continue;
        }
        const uint32_t channels = c.settings.channels;
        Song whole = open_song(song_path("pixel_parade"), c.settings);
        Song song = open_song(song_path("pixel_parade"), c.settings);
        ASSERT_TRUE(whole && song);
        Samples expected(size_t{channels} * 5000);
        Samples got(size_t{channels} * 5000);
        ASSERT_EQ(kvt_render_s16(whole.get(), expected.data(), 5000), 5000u);
        ASSERT_EQ(kvt_render_s16(song.get(), got.data(), 1000), 1000u);
        EXPECT_EQ(kvt_seek(song.get(), c.target), KVT_ERROR_ARGUMENT);
        EXPECT_EQ(kvt_tell(song.get()), 1000u);
        ASSERT_EQ(kvt_render_s16(song.get(), got.data() + size_t{channels} * 1000, 4000), 4000u);
        EXPECT_TRUE(got == expected);
    }
}

// The end of a song of many loops is no distance at all: a seek there
// renders nothing, and one back from there is exact.
TEST(Library, SeeksToTheEndOfTheLongestSongAreAtOnce) {
    const kvt_settings s = settings_with(44100, 1, UINT32_MAX, 5000);
    Song song = open_song(song_path("pixel_parade"), s);
    Song whole = open_song(song_path("pixel_parade"), s);
    ASSERT_TRUE(song && whole);
    kvt_info info{};
    ASSERT_EQ(kvt_get_info(song.get(), &info), KVT_OK);
    for (const uint64_t end : {UINT64_MAX, info.length}) {
        ASSERT_EQ(kvt_seek(song.get(), end), KVT_OK);
        EXPECT_EQ(kvt_tell(song.get()), info.length);
        int16_t samples[64];
        EXPECT_EQ(kvt_render_s16(song.get(), samples, 64), 0u);
        uint8_t levels[6] = {1, 1, 1, 1, 1, 1};
        kvt_channel_levels(song.get(), levels);
        EXPECT_EQ(std::vector<uint8_t>(levels, levels + 6), std::vector<uint8_t>(6, 0));
    }
    Samples expected(4000);
    Samples got(4000);
    ASSERT_EQ(kvt_render_s16(whole.get(), expected.data(), 4000), 4000u);
    ASSERT_EQ(kvt_seek(song.get(), 0), KVT_OK);
    ASSERT_EQ(kvt_render_s16(song.get(), got.data(), 4000), 4000u);
    EXPECT_TRUE(got == expected);
}

// A song played on keeps places to come back to; seeks back to anywhere
// played, and forward again between those places, give the samples played
// there, also after the places were thinned out (past 2^28 samples).
TEST(Library, SeeksBackToAnywherePlayedAreExact) {
    constexpr uint64_t SPACING = uint64_t{1} << 22;
    const std::vector<uint64_t> targets = {5,
                                           SPACING - 1,
                                           SPACING,
                                           SPACING + 1,
                                           3 * SPACING + 77,
                                           (uint64_t{1} << 27) + 5,
                                           (uint64_t{1} << 28) - 3,
                                           (uint64_t{1} << 28) + 2 * SPACING + 9};
    constexpr size_t WINDOW = 2000;
    Song song = open_song(song_path("pixel_parade"), settings_with(44100, 1, 2, 5000, 1));
    ASSERT_NE(song, nullptr);
    // Played once from the start, keeping the window after each target.
    std::vector<Samples> windows(targets.size());
    Samples piece(1 << 16);
    const uint64_t last = *std::max_element(targets.begin(), targets.end()) + WINDOW;
    for (uint64_t at = 0; at < last;) {
        const size_t n =
            kvt_render_s16(song.get(), piece.data(),
                           static_cast<size_t>(std::min<uint64_t>(piece.size(), last - at)));
        ASSERT_GT(n, 0u);
        for (size_t i = 0; i < targets.size(); ++i) {
            const uint64_t from = std::max(at, targets[i]);
            const uint64_t to = std::min(at + n, targets[i] + WINDOW);
            if (from < to) {
                windows[i].insert(windows[i].end(), piece.begin() + static_cast<long>(from - at),
                                  piece.begin() + static_cast<long>(to - at));
            }
        }
        at += n;
    }
    // Back and forth among them, the last first.
    const size_t order[] = {7, 0, 6, 2, 1, 3, 5, 4, 7, 3};
    for (const size_t i : order) {
        SCOPED_TRACE("seek to " + std::to_string(targets[i]));
        ASSERT_EQ(kvt_seek(song.get(), targets[i]), KVT_OK);
        Samples window(WINDOW);
        ASSERT_EQ(kvt_render_s16(song.get(), window.data(), WINDOW), WINDOW);
        EXPECT_TRUE(window == windows[i]);
    }
}

TEST(Library, ChannelLevelsFollowTheVoices) {
    Song song = open_song(song_path("demo"), kvt_default_settings());
    ASSERT_NE(song, nullptr);
    uint8_t levels[6] = {1, 1, 1, 1, 1, 1};
    kvt_channel_levels(song.get(), levels);
    EXPECT_EQ(std::vector<uint8_t>(levels, levels + 6), std::vector<uint8_t>(6, 0))
        << "nothing sounds before the first block";
    // Somewhere in the song every channel is heard; at the end none.
    uint8_t loudest[6] = {};
    int16_t samples[4096];
    while (kvt_render_s16(song.get(), samples, 4096) > 0) {
        kvt_channel_levels(song.get(), levels);
        for (int i = 0; i < 6; ++i) {
            loudest[i] = std::max(loudest[i], levels[i]);
        }
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_GT(loudest[i], 0) << "channel " << i;
    }
    kvt_channel_levels(song.get(), levels);
    EXPECT_EQ(std::vector<uint8_t>(levels, levels + 6), std::vector<uint8_t>(6, 0));
    // A song that loops is faded out with its voices still sounding: once
    // the fade has ended, nothing is heard and no meter stays up.
    Song looping = open_song(song_path("pixel_parade"), kvt_default_settings());
    ASSERT_NE(looping, nullptr);
    while (kvt_render_s16(looping.get(), samples, 4096) > 0) {
    }
    kvt_channel_levels(looping.get(), levels);
    EXPECT_EQ(std::vector<uint8_t>(levels, levels + 6), std::vector<uint8_t>(6, 0));
    kvt_channel_levels(nullptr, levels);
    EXPECT_EQ(std::vector<uint8_t>(levels, levels + 6), std::vector<uint8_t>(6, 0));
}

// The samples added as the engine mixes them: 16 bits, wrapping.
Samples add_wrapping(Samples sum, const Samples& part, int sign) {
    EXPECT_EQ(sum.size(), part.size());
    for (size_t i = 0; i < std::min(sum.size(), part.size()); ++i) {
        sum[i] = static_cast<int16_t>(sum[i] + sign * part[i]);
    }
    return sum;
}

Song open_unfaded(const std::vector<uint8_t>& bytes) {
    const kvt_settings s = settings_with(44100, 1, 1, 0);
    Song song(kvt_open_memory(bytes.data(), bytes.size(), &s, nullptr));
    EXPECT_NE(song, nullptr);
    return song;
}

// The song rendered from its start with a set of channels heard, at most
// `most` frames.
Samples render_heard(kvt_song* song, unsigned audible, size_t most) {
    EXPECT_EQ(kvt_set_audible(song, audible), KVT_OK);
    EXPECT_EQ(kvt_seek(song, 0), KVT_OK);
    Samples all(most);
    all.resize(kvt_render_s16(song, all.data(), most));
    return all;
}

// At 44100 Hz mono, without a fade, the six renders of one channel each
// added with 16-bit wrap-around are the mix, and a render without a channel
// is the mix minus that channel's render: on the bundled songs and on
// generated ones (their first 20 seconds: they may play on for ever).
TEST(Library, ChannelsAddUpToTheMix) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> songs;
    for (const char* name : {"demo", "pixel_parade", "cowbell_bossa"}) {
        songs.emplace_back(name, read_bytes(song_path(name)));
    }
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        std::string name = "generated ";
        name += std::to_string(seed);
        songs.emplace_back(name, kvt::testing::SongGenerator(seed).song());
    }
    for (const auto& [name, bytes] : songs) {
        SCOPED_TRACE(name);
        constexpr size_t MOST = size_t{20} * 44100;
        Song song = open_unfaded(bytes);
        ASSERT_NE(song, nullptr);
        const Samples mix = render_heard(song.get(), KVT_ALL_CHANNELS, MOST);
        Samples sum(mix.size(), 0);
        for (unsigned c = 0; c < 6; ++c) {
            const Samples stem = render_heard(song.get(), 1u << c, MOST);
            sum = add_wrapping(sum, stem, 1);
            EXPECT_TRUE(render_heard(song.get(), KVT_ALL_CHANNELS & ~(1u << c), MOST) ==
                        add_wrapping(mix, stem, -1))
                << "without channel " << c + 1;
        }
        EXPECT_TRUE(sum == mix);
    }
}

// The set changes the frames rendered after it, keeps through seeks, and
// is refused beyond the sixth channel, staying as it was.
TEST(Library, TheChannelsHeardChangeMidSongAndKeepThroughSeeks) {
    const std::vector<uint8_t> bytes = read_bytes(song_path("pixel_parade"));
    constexpr size_t LENGTH = size_t{30} * 44100;
    Samples mix;
    Samples stem;
    {
        Song other = open_unfaded(bytes);
        ASSERT_NE(other, nullptr);
        mix = render_heard(other.get(), KVT_ALL_CHANNELS, LENGTH);
        stem = render_heard(other.get(), 1u << 2, LENGTH);
    }
    const Samples without = add_wrapping(mix, stem, -1);
    ASSERT_FALSE(stem == Samples(stem.size(), 0));

    // The change is heard from the next frame, on a block's first frame or
    // inside a block already made (channel 3 sounds from 3.3 s on).
    for (const size_t change : {size_t{2000} * 128, size_t{2000} * 128 + 77}) {
        Song song = open_unfaded(bytes);
        ASSERT_NE(song, nullptr);
        Samples heard(LENGTH);
        ASSERT_EQ(kvt_render_s16(song.get(), heard.data(), change), change);
        EXPECT_EQ(kvt_set_audible(song.get(), KVT_ALL_CHANNELS & ~(1u << 2)), KVT_OK);
        ASSERT_EQ(kvt_render_s16(song.get(), heard.data() + change, LENGTH - change),
                  LENGTH - change);
        EXPECT_TRUE(std::equal(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(change),
                               mix.begin()))
            << change;
        EXPECT_TRUE(std::equal(heard.begin() + static_cast<std::ptrdiff_t>(change), heard.end(),
                               without.begin() + static_cast<std::ptrdiff_t>(change)))
            << change;
    }

    Song song = open_unfaded(bytes);
    ASSERT_NE(song, nullptr);
    Samples heard(LENGTH);
    EXPECT_EQ(kvt_set_audible(song.get(), KVT_ALL_CHANNELS & ~(1u << 2)), KVT_OK);
    EXPECT_EQ(kvt_set_audible(song.get(), 0x40), KVT_ERROR_ARGUMENT);
    EXPECT_EQ(kvt_set_audible(song.get(), KVT_ALL_CHANNELS | 0x100), KVT_ERROR_ARGUMENT);
    EXPECT_EQ(kvt_set_audible(nullptr, KVT_ALL_CHANNELS), KVT_ERROR_ARGUMENT);

    // Back from the start and forward from where the song stands: the set
    // stays.
    for (const size_t frame : {size_t{12345}, size_t{0}, LENGTH / 2}) {
        ASSERT_EQ(kvt_seek(song.get(), frame), KVT_OK);
        Samples after(LENGTH - frame);
        ASSERT_EQ(kvt_render_s16(song.get(), after.data(), after.size()), after.size());
        EXPECT_TRUE(std::equal(after.begin(), after.end(),
                               without.begin() + static_cast<std::ptrdiff_t>(frame)))
            << frame;
    }
    // Silence, then every channel again from inside a block; then a change
    // right after a seek that ends inside one.
    constexpr size_t HALF = size_t{5000} * 128 + 5;
    ASSERT_EQ(kvt_seek(song.get(), 0), KVT_OK);
    EXPECT_EQ(kvt_set_audible(song.get(), 0), KVT_OK);
    ASSERT_EQ(kvt_render_s16(song.get(), heard.data(), HALF), HALF);
    EXPECT_TRUE(std::all_of(heard.begin(), heard.begin() + HALF, [](int16_t v) { return v == 0; }));
    EXPECT_EQ(kvt_set_audible(song.get(), KVT_ALL_CHANNELS), KVT_OK);
    ASSERT_EQ(kvt_render_s16(song.get(), heard.data(), HALF), HALF);
    EXPECT_TRUE(std::equal(heard.begin(), heard.begin() + HALF, mix.begin() + HALF));
    constexpr size_t AT = size_t{3000} * 128 + 45;
    ASSERT_EQ(kvt_seek(song.get(), AT), KVT_OK);
    EXPECT_EQ(kvt_set_audible(song.get(), KVT_ALL_CHANNELS & ~(1u << 2)), KVT_OK);
    ASSERT_EQ(kvt_render_s16(song.get(), heard.data(), 1000), 1000u);
    EXPECT_TRUE(std::equal(heard.begin(), heard.begin() + 1000, without.begin() + AT));
}

#if KVT_TEST_COUNT_ALLOCATIONS
// At 44100 Hz rendering and seeking, forward and back, allocate nothing.
TEST(Library, RendersAndSeeksWithoutAllocating) {
    const struct {
        const char* song;
        kvt_settings settings;
    } cases[] = {
        {"demo", kvt_default_settings()},
        {"pixel_parade", settings_with(44100, 1, 1, 3000)},
        {"pixel_parade", settings_with(44100, 2, 2, 1000, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.song);
        Song song = open_song(song_path(c.song), c.settings);
        ASSERT_NE(song, nullptr);
        std::vector<int16_t> samples(size_t{2} * 5000);
        std::vector<float> floats(size_t{2} * 5000);
        allocations = 0;
        counting = true;
        // Far enough for a song played for ever to keep places to come
        // back to, and back to them.
        for (const uint64_t target :
             {100000ull, 20ull, 2000000ull, 0ull, 13000000ull, 5000000ull, 4194304ull}) {
            kvt_seek(song.get(), target);
            for (int i = 0; i < 200; ++i) {
                kvt_render_s16(song.get(), samples.data(), 3000);
                kvt_render_float(song.get(), floats.data(), 1000);
            }
        }
        counting = false;
        EXPECT_EQ(allocations, 0);
    }
}
#endif

// Wrong use is answered, never a crash.
TEST(Library, RefusesWhatItCannotPlay) {
    struct Case {
        const char* what;
        const char* path; // null: open from memory
        kvt_settings settings;
        kvt_code code;
    };
    // Has to outlive cases, which keeps only the pointer from c_str().
    const std::string missing = ::testing::TempDir() + "/no-such-song.kvt";
    // The rates out of range expect KVT_ERROR_ARGUMENT with or without libsoxr, unlike 48000
    // further down. A directory has a case of its own because opening one for reading can succeed
    // on Linux, with the failure coming only at the read.
    const Case cases[] = {
        {"rate too low", nullptr, settings_with(7999, 1, 2, 0), KVT_ERROR_ARGUMENT},
        {"rate too high", nullptr, settings_with(384001, 1, 2, 0), KVT_ERROR_ARGUMENT},
        {"three channels", nullptr, settings_with(44100, 3, 2, 0), KVT_ERROR_ARGUMENT},
        {"no channels", nullptr, settings_with(44100, 0, 2, 0), KVT_ERROR_ARGUMENT},
        {"no loop", nullptr, settings_with(44100, 1, 0, 0), KVT_ERROR_ARGUMENT},
        {"missing file", missing.c_str(), kvt_default_settings(), KVT_ERROR_FILE},
        {"a directory", KVT_SONG_DIR, kvt_default_settings(), KVT_ERROR_FILE},
    };
    const uint8_t bytes[] = {1, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvt_error error{};
        kvt_song* song = c.path != nullptr
                             ? kvt_open_file(c.path, &c.settings, &error)
                             : kvt_open_memory(bytes, sizeof bytes, &c.settings, &error);
        EXPECT_EQ(song, nullptr);
        EXPECT_EQ(error.code, c.code);
        EXPECT_GT(std::strlen(error.message), 0u);
        // A message without a line break lets a caller put it into a line of its own output.
        EXPECT_EQ(std::string(error.message).find('\n'), std::string::npos);
        kvt_close(song);
    }
    kvt_error error{};
    EXPECT_EQ(kvt_open_memory(nullptr, 4, nullptr, &error), nullptr);
    EXPECT_EQ(error.code, KVT_ERROR_ARGUMENT);
    EXPECT_EQ(kvt_open_file(nullptr, nullptr, nullptr), nullptr) << "no error record is fine";
    // 48000 is a valid rate, so a build without libsoxr answers that it is unsupported, not that
    // the argument is wrong.
    if (!converts_rates()) {
        const kvt_settings s = settings_with(48000, 1, 2, 0);
        EXPECT_EQ(kvt_open_memory(bytes, sizeof bytes, &s, &error), nullptr);
        EXPECT_EQ(error.code, KVT_ERROR_UNSUPPORTED);
    }
    int16_t samples[8];
    kvt_info info{};
    // A null song gives 0 where a count is returned and an error code where a kvt_code is.
    // kvt_close returns nothing, so coming back from it is the whole check.
    EXPECT_EQ(kvt_render_s16(nullptr, samples, 8), 0u);
    EXPECT_EQ(kvt_get_info(nullptr, &info), KVT_ERROR_ARGUMENT);
    EXPECT_EQ(kvt_seek(nullptr, 0), KVT_ERROR_ARGUMENT);
    EXPECT_EQ(kvt_tell(nullptr), 0u);
    kvt_close(nullptr);
    EXPECT_STREQ(kvt_code_text(KVT_ERROR_NOT_A_SONG), "not a song");
}

// Every hostile song the fuzzer has found, and its corpus: each opens and
// renders to its end, or is refused.
TEST(Library, HostileSongsRenderOrAreRefused) {
    // Counted so that empty folders fail the test instead of passing with nothing tried.
    int files = 0;
    for (const char* folder : {"regressions", "corpus"}) {
        for (const auto& entry : fs::directory_iterator(fs::path(KVT_FUZZ_DIR) / folder)) {
            if (!entry.is_regular_file() || entry.path().extension() == ".md") {
                continue;
            }
            SCOPED_TRACE(entry.path().string());
            ++files;
            const std::vector<uint8_t> bytes = read_bytes(entry.path());
            const kvt_settings s = settings_with(44100, 1, 1, 1000);
            kvt_error error{};
            Song song(kvt_open_memory(bytes.data(), bytes.size(), &s, &error));
            if (song == nullptr) {
                EXPECT_NE(error.code, KVT_OK);
                continue;
            }
            kvt_info info{};
            ASSERT_EQ(kvt_get_info(song.get(), &info), KVT_OK);
            // Checked before render_all, which would not come to an end on such a song.
            ASSERT_NE(info.length, UINT64_MAX);
            const Samples all = render_all(song.get(), 1, 4096);
            EXPECT_EQ(all.size(), info.length);
            // The second half must have just the frames left, also for an odd length: of 7 frames
            // the seek goes to 3 and 4 remain.
            ASSERT_EQ(kvt_seek(song.get(), info.length / 2), KVT_OK);
            EXPECT_EQ(render_all(song.get(), 1).size(), info.length - info.length / 2);
        }
    }
    EXPECT_GT(files, 0);
}

// Several threads, each with songs of its own, give the samples of one
// song rendered alone.
TEST(Library, ManySongsAtOnceOnManyThreads) {
    struct Job {
        const char* song;
        kvt_settings settings;
    };
    const Job jobs[] = {
        {"demo", kvt_default_settings()},
        {"pixel_parade", settings_with(44100, 2, 1, 2000)},
        {"cowbell_bossa", kvt_default_settings()},
        {"pixel_parade", settings_with(44100, 1, 2, 500)},
    };
    // Filled before any thread starts and only read afterwards, so the threads share it without a
    // lock. The ASSERT above can leave the test early for the same reason: no thread is running
    // yet.
    std::vector<Samples> alone;
    for (const Job& j : jobs) {
        Song song = open_song(song_path(j.song), j.settings);
        ASSERT_NE(song, nullptr);
        alone.push_back(render_all(song.get(), j.settings.channels));
    }
    // Each thread plays two songs side by side, a piece of each in turn.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < std::size(jobs); ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined before the test returns.
        threads.emplace_back([&, t] {
            const Job& a = jobs[t];
            // The next job, wrapping round: the pairs are 0 and 1, 1 and 2, 2 and 3, 3 and 0. Each
            // job is thus played by two threads, from a song opened separately in each.
            const Job& b = jobs[(t + 1) % std::size(jobs)];
            // A failed open needs no check here: rendering a null song gives 0 frames, so the
            // samples stay empty and count as wrong below.
            Song sa(kvt_open_file(song_path(a.song).c_str(), &a.settings, nullptr));
            Song sb(kvt_open_file(song_path(b.song).c_str(), &b.settings, nullptr));
            Samples ga;
            Samples gb;
            // Both songs can use one buffer because each piece is copied out before the next
            // render. Pieces of 700 frames against the 1000 used for alone also show that the size
            // of a call does not change the samples.
            Samples piece(size_t{2} * 700);
            bool going = true;
            while (going) {
                const size_t na = kvt_render_s16(sa.get(), piece.data(), 700);
                ga.insert(ga.end(), piece.begin(),
                          piece.begin() + static_cast<long>(na * a.settings.channels));
                const size_t nb = kvt_render_s16(sb.get(), piece.data(), 700);
                gb.insert(gb.end(), piece.begin(),
                          piece.begin() + static_cast<long>(nb * b.settings.channels));
                // Goes on until both songs have ended; the shorter one answers 0 from then on and
                // adds nothing.
                going = na > 0 || nb > 0;
            }
            if (ga != alone[t] || gb != alone[(t + 1) % std::size(jobs)]) {
                ++wrong;
            }
        });
    }
    // All threads have to finish before wrong is read, and a std::thread destroyed without being
    // joined would end the program.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
