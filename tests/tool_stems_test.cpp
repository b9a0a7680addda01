// kvt render --mute, --solo and --stems: a song's channels are mixed by
// 16-bit wrap-around addition, so at 44100 Hz mono the stems added with the
// same wrap are the mix sample for sample, and a render without a channel is
// the mix minus that channel's stem. Through the plug-in and with --engine
// alike, on the bundled songs, the fixture songs and generated ones.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "song_generator.h"
#include "tool_fixture.h"

namespace kvt::test {
namespace {

using Samples = std::vector<int16_t>;

Samples samples_in(const std::string& raw) {
    Samples samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
}

// The channels a song file plays: its header's count, at most six.
int played_channels(const Bytes& file) {
    const int count = file.empty() ? 0 : file[0] != 0 ? file[0] : file.size() > 1 ? file[1] : 0;
    return std::min(count, 6);
}

// The samples added as the engine mixes them: 16 bits, wrapping.
void add_wrapping(Samples& sum, const Samples& part, int sign) {
    ASSERT_EQ(sum.size(), part.size());
    for (size_t i = 0; i < sum.size(); ++i) {
        sum[i] = static_cast<int16_t>(sum[i] + sign * part[i]);
    }
}

struct StemSong {
    NamedSong song;
    std::vector<std::string> length; // the words that give its length
};

std::vector<StemSong> stem_songs() {
    std::vector<StemSong> songs;
    const std::vector<std::string> to_the_end = {"--loops", "1", "--fade", "0"};
    for (NamedSong& s : fixture_songs()) {
        songs.push_back({std::move(s), to_the_end});
    }
    for (NamedSong& s : bundled_songs()) {
        songs.push_back({std::move(s), to_the_end});
    }
    // Generated songs may play on for ever: 20 seconds of each.
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::string name = "generated";
        name += std::to_string(seed);
        name += ".kvt";
        songs.push_back({{name, kvt::testing::SongGenerator(seed).song()}, {"--seconds", "20"}});
    }
    return songs;
}

TEST_F(ToolTest, StemsAddUpToTheMixAndAMutedRenderLacksItsStem) {
    int index = 0;
    for (const StemSong& s : stem_songs()) {
        SCOPED_TRACE(s.song.name);
        const std::string name = dir.write(s.song.name, s.song.file);
        const std::string stem = std::filesystem::path(name).stem().string();
        const int played = played_channels(s.song.file);
        auto render = [&](std::vector<std::string> words) {
            std::vector<std::string> args = {"render", name, "--format", "raw", "-q"};
            args.insert(args.end(), words.begin(), words.end());
            args.insert(args.end(), s.length.begin(), s.length.end());
            const Outcome r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
        };
        render({"-o", path("mix.raw"), "--engine"});
        render({"--stems", "-d", path("plugin")});
        render({"--stems", "-d", path("engine"), "--engine"});
        const Samples mix = samples_in(read_file(path("mix.raw")));
        Samples sum(mix.size(), 0);
        std::vector<Samples> stems;
        for (int c = 1; c <= 6; ++c) {
            const std::string file = stem + "-channel" + std::to_string(c) + ".raw";
            ASSERT_EQ(std::filesystem::exists(path("plugin/" + file)), c <= played) << file;
            if (c > played) {
                continue;
            }
            const std::string through_plugin = read_file(path("plugin/" + file));
            EXPECT_TRUE(through_plugin == read_file(path("engine/" + file))) << file;
            stems.push_back(samples_in(through_plugin));
            add_wrapping(sum, stems.back(), 1);
        }
        EXPECT_TRUE(sum == mix);
        if (played == 0) {
            continue;
        }

        // One channel muted, a different one in each song, through the plug-in.
        const int muted = index++ % played + 1;
        render({"-o", path("muted.raw"), "--mute", std::to_string(muted)});
        Samples without = mix;
        add_wrapping(without, stems[static_cast<size_t>(muted - 1)], -1);
        EXPECT_TRUE(samples_in(read_file(path("muted.raw"))) == without) << "muted " << muted;
        std::filesystem::remove_all(path("plugin"));
        std::filesystem::remove_all(path("engine"));
    }
}

// --solo is the stem; --mute and --solo take channel lists; --stems takes
// the options of a render and a name pattern with -o.
TEST_F(ToolTest, SoloIsTheStemAndPatternsNameTheStems) {
    const Bytes parade = bundled_song("pixel_parade.kvt").file;
    ASSERT_FALSE(parade.empty());
    const std::string name = dir.write("pixel.kvt", parade);
    // A build without the converter renders its own rate only.
    const std::string rate = KVT_TEST_SOXR ? "22050" : "44100";
    const Outcome stems = run({"render", name, "--stems", "-o", path("pixel-%c.wav"), "--rate",
                               rate, "--channels", "2", "--seconds", "3"});
    ASSERT_EQ(stems.status, 0) << stems.err;
    const Outcome solo = run({"render", name, "--solo", "2", "-o", path("solo.wav"), "--rate", rate,
                              "--channels", "2", "--seconds", "3"});
    ASSERT_EQ(solo.status, 0) << solo.err;
    EXPECT_TRUE(read_file(path("pixel-2.wav")) == read_file(path("solo.wav")));
    // With --solo only the channels heard get a stem.
    const Outcome some =
        run({"render", name, "--stems", "--solo", "1,3", "-d", path("some"), "--seconds", "1"});
    ASSERT_EQ(some.status, 0) << some.err;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(path("some"))) {
        files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"pixel-channel1.wav", "pixel-channel3.wav"}));
}

TEST_F(ToolTest, ChannelListsAndStemNamesAreChecked) {
    const std::string name = song("scale.kvt");
    struct Case {
        std::vector<std::string> words;
        const char* says;
    };
    const Case cases[] = {
        {{"--mute", "0"}, "--mute takes channels 1 to 6 between commas, such as 2,5; got '0'"},
        {{"--mute", "7"}, "got '7'"},
        {{"--solo", "1,,2"}, "--solo takes channels 1 to 6"},
        {{"--solo", "one"}, "got 'one'"},
        {{"--mute", "2,"}, "got '2,'"},
        {{"--solo="}, "got ''"},
        {{"--mute", "2", "--solo", "1"}, "--mute and --solo do not go together"},
        {{"--stems"}, "with --stems, -o takes a name in which %c stands for the channel's number"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", name, "-o", path("out.wav")};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << c.words[0];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("out.wav")));
    }
}

} // namespace
} // namespace kvt::test
