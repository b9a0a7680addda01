// The rate converters there are for 44100 to 48000 Hz, side by side: each
// candidate's speed on 16-bit mono samples fed a block (128 samples) at a
// time, as the library and the tool feed theirs, and its response measured
// from a stepped sine sweep. Each tone of the sweep is converted on its own,
// in floating point (the filter's own figures) and as 16-bit samples (what a
// player gets); a sine at the tone's frequency is fitted to the settled
// output, its amplitude against the input's is the gain, and what is left
// beside it (the images of the tone folded back into the band, and the
// rounding) is the rejection.
//
// Prints one Markdown table: speed as the median of three rounds, the
// candidates taking turns in each round.
#include <samplerate.h>
#include <soxr.h>

#include "stream/stream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double IN_RATE = 44100;
constexpr double OUT_RATE = 48000;
constexpr size_t BLOCK = 128;

enum class Library { soxr, samplerate, own };

struct Candidate {
    const char* name;
    Library library;
    unsigned long recipe; // soxr's recipe and flags, or libsamplerate's type
};

constexpr std::array candidates{
    Candidate{"libsoxr quick", Library::soxr, SOXR_QQ},
    Candidate{"libsoxr low", Library::soxr, SOXR_LQ},
    Candidate{"libsoxr medium", Library::soxr, SOXR_MQ},
    Candidate{"libsoxr medium, steep", Library::soxr, SOXR_MQ | SOXR_STEEP_FILTER},
    Candidate{"libsoxr medium, minimum phase", Library::soxr, SOXR_MQ | SOXR_MINIMUM_PHASE},
    Candidate{"libsoxr 16-bit", Library::soxr, SOXR_16_BITQ},
    Candidate{"libsoxr 16-bit, steep", Library::soxr, SOXR_16_BITQ | SOXR_STEEP_FILTER},
    Candidate{"libsoxr high", Library::soxr, SOXR_HQ},
    Candidate{"libsoxr high, steep", Library::soxr, SOXR_HQ | SOXR_STEEP_FILTER},
    Candidate{"libsoxr high, minimum phase", Library::soxr, SOXR_HQ | SOXR_MINIMUM_PHASE},
    Candidate{"libsoxr very high", Library::soxr, SOXR_VHQ},
    Candidate{"libsamplerate sinc fastest", Library::samplerate, SRC_SINC_FASTEST},
    Candidate{"libsamplerate sinc medium", Library::samplerate, SRC_SINC_MEDIUM_QUALITY},
    Candidate{"libsamplerate sinc best", Library::samplerate, SRC_SINC_BEST_QUALITY},
    Candidate{"kvt's own, 64 taps", Library::own, 0},
};

// One converter of a candidate, mono, 44100 to 48000 Hz: 16-bit samples as
// the player converts them, or doubles for the sweep.
class Converter {
  public:
    virtual ~Converter() = default;
    // Converts count samples, appending the frames made; null and 0 at the end.
    virtual void convert(const int16_t* in, size_t count, std::vector<int16_t>& out) = 0;
    virtual void convert(const double* in, size_t count, std::vector<double>& out) = 0;
};

class Soxr final : public Converter {
  public:
    Soxr(unsigned long recipe, bool sixteen) {
        soxr_io_spec_t io = sixteen ? soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I)
                                    : soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        io.flags |= SOXR_NO_DITHER;
        const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_ = soxr_create(IN_RATE, OUT_RATE, 1, nullptr, &io, &quality, &runtime);
    }
    ~Soxr() override { soxr_delete(soxr_); }
    Soxr(const Soxr&) = delete;
    Soxr& operator=(const Soxr&) = delete;

    void convert(const int16_t* in, size_t count, std::vector<int16_t>& out) override {
        run(in, count, out);
    }
    void convert(const double* in, size_t count, std::vector<double>& out) override {
        run(in, count, out);
    }

  private:
    template <typename T> void run(const T* in, size_t count, std::vector<T>& out) {
        T frames[4096];
        for (;;) {
            size_t used = 0;
            size_t made = 0;
            soxr_process(soxr_, in, count, in == nullptr ? nullptr : &used, frames,
                         std::size(frames), &made);
            out.insert(out.end(), frames, frames + made);
            if (in != nullptr) {
                in += used;
                count -= used;
            }
            if (made == 0 && (in == nullptr || count == 0)) {
                return;
            }
        }
    }

    soxr_t soxr_ = nullptr;
};

class Samplerate final : public Converter {
  public:
    explicit Samplerate(unsigned long type) {
        int error = 0;
        src_ = src_new(static_cast<int>(type), 1, &error);
    }
    ~Samplerate() override { src_delete(src_); }
    Samplerate(const Samplerate&) = delete;
    Samplerate& operator=(const Samplerate&) = delete;

    // The library works in floats: 16-bit samples are converted on the way
    // in and out, as a player using it would.
    void convert(const int16_t* in, size_t count, std::vector<int16_t>& out) override {
        in_.resize(count);
        src_short_to_float_array(in, in_.data(), static_cast<int>(count));
        made_.clear();
        run(in == nullptr ? nullptr : in_.data(), count, made_);
        const size_t at = out.size();
        out.resize(at + made_.size());
        src_float_to_short_array(made_.data(), out.data() + at, static_cast<int>(made_.size()));
    }
    void convert(const double* in, size_t count, std::vector<double>& out) override {
        in_.assign(in, in + count);
        made_.clear();
        run(in == nullptr ? nullptr : in_.data(), count, made_);
        out.insert(out.end(), made_.begin(), made_.end());
    }

  private:
    void run(const float* in, size_t count, std::vector<float>& out) {
        float frames[4096];
        for (;;) {
            SRC_DATA data{};
            data.data_in = in;
            data.input_frames = static_cast<long>(count);
            data.data_out = frames;
            data.output_frames = std::size(frames);
            data.end_of_input = in == nullptr ? 1 : 0;
            data.src_ratio = OUT_RATE / IN_RATE;
            src_process(src_, &data);
            out.insert(out.end(), frames, frames + data.output_frames_gen);
            if (in != nullptr) {
                in += data.input_frames_used;
                count -= static_cast<size_t>(data.input_frames_used);
            }
            if (data.output_frames_gen == 0 && (in == nullptr || count == 0)) {
                return;
            }
        }
    }

    SRC_STATE* src_ = nullptr;
    std::vector<float> in_;
    std::vector<float> made_;
};

// The player's converter at 48000 Hz, which takes 16-bit samples only.
class Own final : public Converter {
  public:
    Own() {
        std::string error;
        converter_.open(kvt::stream::SampleShape{48000, 1}, error);
    }
    void convert(const int16_t* in, size_t count, std::vector<int16_t>& out) override {
        if (in == nullptr) {
            converter_.finish(out);
        } else {
            converter_.convert(in, count, out);
        }
    }
    void convert(const double* in, size_t count, std::vector<double>& out) override {
        std::vector<int16_t> made;
        if (in == nullptr) {
            converter_.finish(made);
        } else {
            std::vector<int16_t> samples(count);
            for (size_t i = 0; i < count; ++i) {
                samples[i] = static_cast<int16_t>(std::lround(in[i] * 32768));
            }
            converter_.convert(samples.data(), count, made);
        }
        for (const int16_t m : made) {
            out.push_back(m / 32768.0);
        }
    }

  private:
    kvt::stream::SampleConverter converter_;
};

std::unique_ptr<Converter> make(const Candidate& c, bool sixteen) {
    if (c.library == Library::own) {
        return std::make_unique<Own>();
    }
    if (c.library == Library::soxr) {
        return std::make_unique<Soxr>(c.recipe, sixteen);
    }
    return std::make_unique<Samplerate>(c.recipe);
}

// A minute of a sweep at half of full scale, the samples to time on.
std::vector<int16_t> timing_input() {
    std::vector<int16_t> in(60 * static_cast<size_t>(IN_RATE));
    double phase = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        phase += 2 * std::numbers::pi *
                 (20 + 20000.0 * static_cast<double>(i) / static_cast<double>(in.size())) / IN_RATE;
        in[i] = static_cast<int16_t>(std::lround(16384 * std::sin(phase)));
    }
    return in;
}

// Output frames a second, converting in blocks as the player does.
double frames_per_second(const Candidate& c, const std::vector<int16_t>& in) {
    // The frames go to a buffer whose pages are in place already.
    static std::vector<int16_t> out(in.size() * 2);
    out.clear();
    const std::unique_ptr<Converter> converter = make(c, true);
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at < in.size(); at += BLOCK) {
        converter->convert(in.data() + at, std::min(BLOCK, in.size() - at), out);
    }
    converter->convert(static_cast<const int16_t*>(nullptr), 0, out);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(out.size()) / took.count();
}

struct Response {
    double gain_db;
    double whole_db;   // the tone against all else
    double audible_db; // the tone against all else below 20 kHz
};

// An in-place radix-2 FFT of a power-of-two count of values.
void fft(std::vector<std::complex<double>>& v) {
    const size_t n = v.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(v[i], v[j]);
        }
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> step =
            std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1;
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> a = v[i + k];
                const std::complex<double> b = v[i + k + len / 2] * w;
                v[i + k] = a + b;
                v[i + k + len / 2] = a - b;
                w *= step;
            }
        }
    }
}

double bessel_i0(double x) {
    double term = 1, sum = 1;
    for (int k = 1; k < 80; ++k) {
        term *= x * x / (4.0 * k * k);
        sum += term;
    }
    return sum;
}

// A Kaiser window over n values, whose side lobes (some 150 dB down) keep
// what lies apart in frequency apart: the fit below and the share below
// 20 kHz see each component alone.
const std::vector<double>& window(size_t n) {
    static const std::vector<double> w = [n] {
        std::vector<double> v(n);
        constexpr double beta = 16;
        for (size_t i = 0; i < n; ++i) {
            const double u = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1;
            v[i] = bessel_i0(beta * std::sqrt(1 - u * u)) / bessel_i0(beta);
        }
        return v;
    }();
    return w;
}

// What share of the power of r (windowed already) lies below 20 kHz.
double share_below_20k(const std::vector<double>& r) {
    const size_t n = r.size();
    std::vector<std::complex<double>> v(r.begin(), r.end());
    fft(v);
    double below = 0, all = 0;
    for (size_t k = 0; k <= n / 2; ++k) {
        const double p = std::norm(v[k]);
        all += p;
        if (static_cast<double>(k) * OUT_RATE / static_cast<double>(n) < 20000) {
            below += p;
        }
    }
    return all > 0 ? below / all : 0;
}

// One tone of amplitude 0.5 through a new converter, in floating point or
// as 16-bit samples; a sine of the tone's frequency fitted to the output,
// after the converter has settled, against what is left.
Response tone(const Candidate& c, double hz, bool sixteen) {
    constexpr size_t in_samples = 32000;
    constexpr size_t skip = 8000;
    constexpr size_t fitted = 16384;
    std::vector<double> out;
    const std::unique_ptr<Converter> converter = make(c, sixteen);
    if (sixteen) {
        std::vector<int16_t> in(in_samples);
        for (size_t i = 0; i < in.size(); ++i) {
            in[i] = static_cast<int16_t>(std::lround(
                16384 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / IN_RATE)));
        }
        std::vector<int16_t> made;
        converter->convert(in.data(), in.size(), made);
        converter->convert(static_cast<const int16_t*>(nullptr), 0, made);
        for (const int16_t m : made) {
            out.push_back(m / 32768.0);
        }
    } else {
        std::vector<double> in(in_samples);
        for (size_t i = 0; i < in.size(); ++i) {
            in[i] = 0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / IN_RATE);
        }
        converter->convert(in.data(), in.size(), out);
        converter->convert(static_cast<const double*>(nullptr), 0, out);
    }
    if (out.size() < skip + fitted) {
        return {-999, 0, 0};
    }
    // Least squares on the windowed output: the tone's neighbours (its image
    // 3.9 kHz away at 20 kHz) stay out of the fit.
    const std::vector<double>& w = window(fitted);
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (size_t i = 0; i < fitted; ++i) {
        const double t = 2 * std::numbers::pi * hz * static_cast<double>(skip + i) / OUT_RATE;
        const double co = w[i] * std::cos(t), si = w[i] * std::sin(t), y = w[i] * out[skip + i];
        cc += co * co;
        ss += si * si;
        cs += co * si;
        yc += y * co;
        ys += y * si;
    }
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det;
    const double b = (ys * cc - yc * cs) / det;
    double fit = 0, rest = 0;
    std::vector<double> residual(fitted);
    for (size_t i = 0; i < fitted; ++i) {
        const double t = 2 * std::numbers::pi * hz * static_cast<double>(skip + i) / OUT_RATE;
        const double f = w[i] * (a * std::cos(t) + b * std::sin(t));
        residual[i] = w[i] * out[skip + i] - f;
        fit += f * f;
        rest += residual[i] * residual[i];
    }
    const double audible = rest * share_below_20k(residual);
    return {20 * std::log10(std::hypot(a, b) / 0.5), 10 * std::log10(fit / std::max(rest, 1e-300)),
            10 * std::log10(fit / std::max(audible, 1e-300))};
}

struct Quality {
    double ripple_db = 0;       // peak to peak gain, 20 Hz to 18 kHz
    double gain_20k_db = 0;     // gain at 20 kHz
    double flat_to_hz = 0;      // the highest tone up to which gain stays within 0.1 dB
    double minus3_hz = 0;       // the first tone 3 dB down
    double whole_db = 999;      // worst tone to all else, tones of 20 Hz to 20 kHz
    double audible_db = 999;    // the same, all else below 20 kHz only
    double whole_16_db = 999;   // the whole band with 16-bit samples in and out
    double audible_16_db = 999; // below 20 kHz with 16-bit samples in and out
};

// The sweep: tones of 20 Hz, 100 Hz to 1 kHz by 100 Hz, on to 22 kHz by
// 200 Hz. A candidate that takes 16-bit samples only has no floating-point
// figures (NaN).
Quality sweep(const Candidate& c) {
    Quality q;
    const bool sixteen_only = c.library == Library::own;
    if (sixteen_only) {
        q.whole_db = q.audible_db = std::nan("");
    }
    double lowest = 999, highest = -999;
    bool flat = true;
    for (double hz = 20; hz <= 22000; hz = hz < 100 ? 100 : hz < 1000 ? hz + 100 : hz + 200) {
        const Response r = tone(c, hz, sixteen_only);
        if (hz <= 18000) {
            lowest = std::min(lowest, r.gain_db);
            highest = std::max(highest, r.gain_db);
        }
        if (flat && std::abs(r.gain_db) <= 0.1) {
            q.flat_to_hz = hz;
        } else {
            flat = false;
        }
        if (q.minus3_hz == 0 && r.gain_db <= -3) {
            q.minus3_hz = hz;
        }
        if (hz == 20000) {
            q.gain_20k_db = r.gain_db;
        }
        if (hz > 20000) {
            continue; // the tones the filter may take away: nothing to weigh the rest against
        }
        if (!sixteen_only) {
            q.whole_db = std::min(q.whole_db, r.whole_db);
            q.audible_db = std::min(q.audible_db, r.audible_db);
        }
        const Response r16 = sixteen_only ? r : tone(c, hz, true);
        q.whole_16_db = std::min(q.whole_16_db, r16.whole_db);
        q.audible_16_db = std::min(q.audible_16_db, r16.audible_db);
    }
    q.ripple_db = highest - lowest;
    return q;
}

} // namespace

// With an argument, only the candidates whose names hold it.
int main(int argc, char** argv) {
    std::vector<Candidate> chosen;
    for (const Candidate& c : candidates) {
        if (argc < 2 || std::strstr(c.name, argv[1]) != nullptr) {
            chosen.push_back(c);
        }
    }
    const std::vector<int16_t> in = timing_input();
    constexpr int rounds = 3;
    std::vector<std::array<double, rounds>> speed(chosen.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < chosen.size(); ++i) {
            speed[i][round] = frames_per_second(chosen[i], in);
        }
    }
    std::printf("| Converter | Million frames a second | x realtime | Gain range to 18 kHz (dB) | "
                "Gain at 20 kHz (dB) | Within 0.1 dB to (Hz) | 3 dB down at (Hz) | "
                "Rejection, float: whole band (dB) | below 20 kHz (dB) | "
                "Rejection, 16-bit: whole band (dB) | below 20 kHz (dB) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < chosen.size(); ++i) {
        std::sort(speed[i].begin(), speed[i].end());
        const double median = speed[i][rounds / 2];
        const Quality q = sweep(chosen[i]);
        const auto decibels = [](double db) {
            return std::isnan(db) ? std::string("16-bit only")
                                  : std::to_string(db).substr(0, std::to_string(db).find('.') + 2);
        };
        const std::string minus3 =
            q.minus3_hz == 0 ? "above 22000" : std::to_string(static_cast<int>(q.minus3_hz));
        std::printf("| %s | %.1f | %.0f | %.3f | %.2f | %.0f | %s | %s | %s | %.1f | %.1f |\n",
                    chosen[i].name, median / 1e6, median / OUT_RATE, q.ripple_db, q.gain_20k_db,
                    q.flat_to_hz, minus3.c_str(), decibels(q.whole_db).c_str(),
                    decibels(q.audible_db).c_str(), q.whole_16_db, q.audible_16_db);
        std::fflush(stdout);
    }
}
