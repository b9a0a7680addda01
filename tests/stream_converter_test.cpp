// The converter from the engine's 44100 Hz to the rate a file or a sound
// output asks for: 48000 Hz through the fixed-ratio filter, which must give
// a sine as a sine at its time, whatever the pieces it is fed in, the same
// samples on every processor; two channels are the one converted channel
// twice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "stream/stream.h"

namespace kvt::stream {

namespace {

std::vector<int16_t> convert_in_pieces(const std::vector<int16_t>& samples,
                                       const std::vector<size_t>& pieces) {
    Polyphase48000 converter;
    std::vector<int16_t> out;
    size_t at = 0;
    for (size_t i = 0; at < samples.size(); ++i) {
        const size_t n = std::min(pieces[i % pieces.size()], samples.size() - at);
        converter.convert(samples.data() + at, n, out);
        at += n;
    }
    converter.finish(out);
    return out;
}

// sin(x) by its series, x first brought to [-pi, pi]: the C library's sin
// does not run under the PowerPC emulator.
double sine_of(double x) {
    const double y =
        x - 2 * std::numbers::pi * static_cast<double>(std::lround(x / (2 * std::numbers::pi)));
    double term = y;
    double sum = y;
    for (int k = 1; k < 20; ++k) {
        term *= -y * y / ((2.0 * k) * (2.0 * k + 1));
        sum += term;
    }
    return sum;
}

std::vector<int16_t> sine(size_t count, double hz, double amplitude, double rate) {
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i) {
        s[i] = static_cast<int16_t>(std::lround(
            amplitude * sine_of(2 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
    }
    return s;
}

// Samples that are neither silent nor regular: a plain generator, so the same
// on every machine.
std::vector<int16_t> noise(size_t count) {
    std::vector<int16_t> s(count);
    uint32_t state = 1;
    for (int16_t& v : s) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<int16_t>(state >> 16);
    }
    return s;
}

TEST(Polyphase48000, MakesTheFramesOfTheSamplesTimeFedInAnyPieces) {
    const size_t counts[] = {0, 1, 146, 147, 148, 1000, 44107};
    const std::vector<size_t> piecings[] = {
        {1}, {128}, {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144}, {1u << 20}};
    for (const size_t count : counts) {
        const std::vector<int16_t> samples = noise(count);
        const std::vector<int16_t> whole = convert_in_pieces(samples, {count + 1});
        EXPECT_EQ(whole.size(), (count * 160 + 73) / 147)
            << count << " samples, rounded to the nearest";
        for (const std::vector<size_t>& pieces : piecings) {
            EXPECT_TRUE(convert_in_pieces(samples, pieces) == whole)
                << count << " samples in pieces of " << pieces[0] << " and on";
        }
    }
}

TEST(Polyphase48000, GivesLevelsAndTonesAsTheyAreAtTheirTime) {
    struct Case {
        double hz;
        double amplitude;
    };
    const Case cases[] = {{0, -32768},   {0, -1},        {0, 12345},    {0, 32767},
                          {1000, 20000}, {10000, 20000}, {19000, 20000}};
    constexpr size_t count = 4410;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz, amplitude " + std::to_string(c.amplitude));
        std::vector<int16_t> samples = sine(count, c.hz, c.amplitude, 44100);
        if (c.hz == 0) {
            samples.assign(count, static_cast<int16_t>(c.amplitude));
        }
        const std::vector<int16_t> out = convert_in_pieces(samples, {128});
        const std::vector<int16_t> expected =
            c.hz == 0 ? std::vector<int16_t>(out.size(), static_cast<int16_t>(c.amplitude))
                      : sine(out.size(), c.hz, c.amplitude, 48000);
        // Away from the edges, where the filter reaches past the samples.
        long worst = 0;
        for (size_t i = 64; i + 64 < out.size(); ++i) {
            worst = std::max(worst, std::labs(long{out[i]} - long{expected[i]}));
        }
        EXPECT_LE(worst, c.hz == 0 ? 0 : 2);
    }
}

TEST(Polyphase48000, ClampsWhatRingsPastTheFullScale) {
    // A step from the lowest to the highest sample overshoots on both sides.
    std::vector<int16_t> samples(2000, -32768);
    std::fill(samples.begin() + 1000, samples.end(), int16_t{32767});
    const std::vector<int16_t> out = convert_in_pieces(samples, {128});
    const size_t step = 1000 * 160 / 147;
    // Away from the edges, where silence lies beyond the samples.
    for (size_t i = 64; i + 64 < out.size(); ++i) {
        if (i + 4 < step) {
            ASSERT_LT(out[i], -25000) << "frame " << i;
        } else if (i > step + 4) {
            ASSERT_GT(out[i], 25000) << "frame " << i;
        }
    }
}

// The sums run in a fixed order with nothing fused, so every processor
// (with vector units or without, either byte order) gives these samples.
TEST(Polyphase48000, GivesTheSameSamplesOnEveryProcessor) {
    uint64_t hash = 14695981039346656037ull;
    for (const int16_t v : convert_in_pieces(noise(40000), {128})) {
        hash = (hash ^ static_cast<uint16_t>(v)) * 1099511628211ull;
    }
    EXPECT_EQ(hash, 11352740769347688786ull);
}

TEST(SampleConverter, TwoChannelsAreTheOneConvertedTwice) {
    const uint32_t rates[] = {44100, 48000, 22050};
    const std::vector<int16_t> samples = noise(5000);
    for (const uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        std::vector<int16_t> channel[2];
        for (uint32_t channels = 1; channels <= 2; ++channels) {
            SampleConverter converter;
            std::string error;
            if (!converter.open(SampleShape{rate, channels}, error)) {
                ASSERT_FALSE(converts_rates) << error;
                GTEST_SKIP() << error;
            }
            for (size_t at = 0; at < samples.size(); at += 128) {
                converter.convert(samples.data() + at, std::min<size_t>(128, samples.size() - at),
                                  channel[channels - 1]);
            }
            converter.finish(channel[channels - 1]);
        }
        const std::vector<int16_t>& mono = channel[0];
        const std::vector<int16_t>& stereo = channel[1];
        ASSERT_EQ(stereo.size(), 2 * mono.size());
        for (size_t i = 0; i < mono.size(); ++i) {
            ASSERT_EQ(stereo[2 * i], mono[i]) << i;
            ASSERT_EQ(stereo[2 * i + 1], mono[i]) << i;
        }
    }
}

} // namespace

} // namespace kvt::stream
