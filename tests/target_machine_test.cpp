// Built only for the PowerPC cross build: proves that the test programs really
// run on the target's kind of machine (under the emulator) and pins the traits
// of it that the engine's code has to cope with.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace {

TEST(TargetMachine, IsBigEndianWithThirtyTwoBitPointers) {
    EXPECT_EQ(std::endian::native, std::endian::big);
    EXPECT_EQ(sizeof(void*), 4u);
    EXPECT_EQ(sizeof(long), 4u);
    EXPECT_EQ(sizeof(size_t), 4u);
}

TEST(TargetMachine, SamplesAreStoredHighByteFirst) {
    const int16_t samples[2] = {0x1234, -2};
    unsigned char bytes[4];
    std::memcpy(bytes, samples, sizeof bytes);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[3], 0xFE);
}

// Plain char is unsigned here, so signed 8-bit wave data must be int8_t.
TEST(TargetMachine, PlainCharIsUnsigned) {
    EXPECT_FALSE(std::is_signed_v<char>);
    const char c = static_cast<char>(0x80);
    EXPECT_EQ(static_cast<int>(c), 128);
}

} // namespace
