#include "stream/sample_converter.h"

#ifdef KVT_HAVE_SOXR
#include <soxr.h>
#endif

namespace kvt::stream {

#ifdef KVT_HAVE_SOXR
const bool converts_rates = true;
#else
const bool converts_rates = false;
#endif

SampleConverter::~SampleConverter() {
#ifdef KVT_HAVE_SOXR
    soxr_delete(static_cast<soxr_t>(resampler_));
#endif
}

bool SampleConverter::open(const SampleShape& shape, std::string& error) {
#ifdef KVT_HAVE_SOXR
    soxr_delete(static_cast<soxr_t>(resampler_));
    resampler_ = nullptr;
#endif
    polyphase_.reset();
    shape_ = shape;
    if (shape.rate == SAMPLE_RATE) {
        return true;
    }
#ifdef KVT_HAVE_SOXR
    // 48000 Hz, the rate of most sound outputs, through a filter for that one
    // ratio: a quarter of libsoxr's time at a quality as good at 16 bits.
    if (shape.rate == 48000) {
        polyphase_ = std::make_unique<Polyphase48000>();
        return true;
    }
    // High quality, in one thread, without dither: the same samples on every
    // run (the resampler seeds its dither from the clock).
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t e = nullptr;
    resampler_ = soxr_create(SAMPLE_RATE, shape.rate, 1, &e, &io, &quality, &runtime);
    if (e != nullptr) {
        resampler_ = nullptr;
        error = "cannot convert to " + std::to_string(shape.rate) + " Hz";
        return false;
    }
    return true;
#else
    error = "this build converts no sample rates (built without libsoxr)";
    return false;
#endif
}

// samples * rate / SAMPLE_RATE rounded, without the product: whole seconds of
// samples and the rest apart, each product within 64 bits. A count of frames
// beyond 64 bits is UINT64_MAX.
uint64_t SampleConverter::frames_for(uint64_t samples) const {
    const uint64_t seconds = samples / SAMPLE_RATE;
    const uint64_t rest = (samples % SAMPLE_RATE * shape_.rate + SAMPLE_RATE / 2) / SAMPLE_RATE;
    if (seconds > (UINT64_MAX - rest) / shape_.rate) {
        return UINT64_MAX;
    }
    return seconds * shape_.rate + rest;
}

// Two channels are the one converted channel twice: converted once, copied.
void SampleConverter::add_frames(const int16_t* frames, size_t count,
                                 std::vector<int16_t>& out) const {
    if (shape_.channels == 1) {
        out.insert(out.end(), frames, frames + count);
        return;
    }
    const size_t at = out.size();
    out.resize(at + 2 * count);
    int16_t* both = out.data() + at;
    for (size_t i = 0; i < count; ++i) {
        both[2 * i] = frames[i];
        both[2 * i + 1] = frames[i];
    }
}

void SampleConverter::convert(const int16_t* samples, size_t count, std::vector<int16_t>& out) {
    if (polyphase_ != nullptr) {
        if (shape_.channels == 1) {
            polyphase_->convert(samples, count, out);
            return;
        }
        frames_.clear();
        polyphase_->convert(samples, count, frames_);
        add_frames(frames_.data(), frames_.size(), out);
        return;
    }
#ifdef KVT_HAVE_SOXR
    if (resampler_ != nullptr) {
        int16_t frames[4096];
        while (count > 0) {
            size_t used = 0;
            size_t made = 0;
            soxr_process(static_cast<soxr_t>(resampler_), samples, count, &used, frames,
                         sizeof frames / sizeof *frames, &made);
            add_frames(frames, made, out);
            samples += used;
            count -= used;
            if (used == 0 && made == 0) {
                break;
            }
        }
        return;
    }
#endif
    add_frames(samples, count, out);
}

void SampleConverter::finish(std::vector<int16_t>& out) {
    if (polyphase_ != nullptr) {
        frames_.clear();
        polyphase_->finish(frames_);
        add_frames(frames_.data(), frames_.size(), out);
        return;
    }
#ifdef KVT_HAVE_SOXR
    if (resampler_ != nullptr) {
        int16_t frames[4096];
        size_t made = 0;
        do {
            soxr_process(static_cast<soxr_t>(resampler_), nullptr, 0, nullptr, frames,
                         sizeof frames / sizeof *frames, &made);
            add_frames(frames, made, out);
        } while (made > 0);
    }
#else
    (void)out;
#endif
}

} // namespace kvt::stream
