// Golden outputs: the rendered stream of each fixture song and bundled song,
// pinned as a block count and a 64-bit FNV-1a hash of the samples
// (little-endian). The values were computed by the independent model in
// tests/reference and agree with the engine; they are not copied from the
// engine's own output. A song that never ends is pinned over its first
// blocks.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kvt {
namespace {

struct Golden {
    const char* dir;
    const char* file;
    size_t blocks;
    uint64_t hash;
    bool ends;
};

const Golden goldens[] = {
    {KVT_FIXTURE_DIR, "three-voices.kvt", 1389, 0x3a7ed25deebf1f45ULL, true},
    {KVT_FIXTURE_DIR, "slides.kvt", 5851, 0x192b925b1030e682ULL, true},
    {KVT_FIXTURE_DIR, "phrases.kvt", 355, 0x7eb115e2a524eaf0ULL, true},
    {KVT_SONG_DIR, "demo.kvt", 22440, 0x2613317435a0d3cfULL, true},
    {KVT_SONG_DIR, "cowbell_bossa.kvt", 20653, 0x4d87fa85d78e83feULL, true},
    {KVT_SONG_DIR, "pixel_parade.kvt", 30000, 0xe573fab24dd9a0a5ULL, false},
};

uint64_t fnv1a(const std::vector<test::Block>& blocks) {
    uint64_t h = 0xcbf29ce484222325ULL;
    auto byte = [&h](uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ULL;
    };
    for (const test::Block& block : blocks) {
        for (int16_t s : block) {
            const uint16_t u = static_cast<uint16_t>(s);
            byte(static_cast<uint8_t>(u & 0xFF));
            byte(static_cast<uint8_t>(u >> 8));
        }
    }
    return h;
}

class GoldenSong : public testing::TestWithParam<Golden> {};

TEST_P(GoldenSong, RendersThePinnedStream) {
    const std::string path = std::string(GetParam().dir) + "/" + GetParam().file;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    test::Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    image.push_back(0);
    Engine engine{};
    const std::vector<test::Block> blocks = test::render(engine, image, 30000);
    EXPECT_EQ(engine_is_finished(engine), GetParam().ends);
    EXPECT_EQ(blocks.size(), GetParam().blocks);
    EXPECT_EQ(fnv1a(blocks), GetParam().hash);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenSong, testing::ValuesIn(goldens),
                         [](const testing::TestParamInfo<Golden>& param_info) {
                             std::string name = param_info.param.file;
                             name = name.substr(0, name.find('.'));
                             for (char& c : name) {
                                 if (c == '-') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

} // namespace
} // namespace kvt
