#include "stream/block_source.h"

#include <cstdlib>
#include <cstring>

#include "engine/block_sink.h"

namespace kvt::stream {

EngineSource::EngineSource(std::vector<uint8_t> image) : image_(std::move(image)) {
    restart();
}

void EngineSource::set_audible(uint8_t audible) {
    muted_ = static_cast<uint8_t>(~audible & ALL_CHANNELS);
    engine_.muted = muted_;
}

void EngineSource::restart() {
    engine_ = Engine{};
    engine_.muted = muted_;
    first_ = 0;
    count_ = 0;
    set_block_consumer(take, this);
    engine_start(engine_, SongImage{image_.data(), image_.size()});
    set_block_consumer(nullptr, nullptr);
}

void EngineSource::go_back(const Engine& state) {
    engine_ = state;
    engine_.muted = muted_;
    first_ = 0;
    count_ = 0;
}

void EngineSource::take(void* context, const int16_t* block, uint32_t byte_count) {
    auto* self = static_cast<EngineSource*>(context);
    if (self->count_ == RING - 1 || byte_count != BLOCK_BYTES) {
        std::abort(); // the engine hands over whole blocks, at most three a pass
    }
    std::memcpy(self->ring_[(self->first_ + self->count_) % RING].data(), block, BLOCK_BYTES);
    self->count_++;
}

Fetch EngineSource::next(const int16_t*& samples) {
    // A render pass hands over one block, three in the first pass, or none
    // once the song has finished.
    while (count_ == 0) {
        if (engine_is_finished(engine_)) {
            return Fetch::end;
        }
        set_block_consumer(take, this);
        engine_render_pass(engine_);
        set_block_consumer(nullptr, nullptr);
    }
    samples = ring_[first_].data();
    first_ = (first_ + 1) % RING;
    count_--;
    return Fetch::block;
}

} // namespace kvt::stream
