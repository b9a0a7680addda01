// Golden outputs: the complete rendered stream of each fixture song, pinned
// as a block count and a 64-bit FNV-1a hash of the samples (little-endian).
// The values were computed by the independent model in tests/reference and
// agree with the engine; they are not copied from the engine's own output.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kvt {
namespace {

struct Golden {
    const char* file;
    size_t blocks;
    uint64_t hash;
};

const Golden goldens[] = {
    {"three-voices.kvt", 1389, 0x3a7ed25deebf1f45ULL},
    {"slides.kvt", 5851, 0x192b925b1030e682ULL},
    {"phrases.kvt", 355, 0x7eb115e2a524eaf0ULL},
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
    const std::string path = std::string(KVT_FIXTURE_DIR) + "/" + GetParam().file;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    test::Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    image.push_back(0);
    const std::vector<test::Block> blocks = test::render(image, 100000);
    EXPECT_TRUE(engine_is_finished());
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
