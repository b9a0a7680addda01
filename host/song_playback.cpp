#include "host/song_playback.h"

#include <algorithm>

namespace kvt::host {

using namespace stream;

bool SongPlayback::open(std::string& error) {
    // The engine of this process plays one song at a time: the old source
    // goes before the new one starts.
    source_.reset();
    shaper_.restart(); // what it learned of the song stays
    position_ = 0;
    emitted_ = 0;
    discard_ = 0;
    past_limit_.clear();
    source_ = open_source(song_, plugin_, error);
    if (source_ != nullptr && audible_ != song_.audible) {
        source_->set_audible(audible_);
    }
    return source_ != nullptr;
}

void SongPlayback::set_audible(uint8_t audible) {
    audible_ = audible;
    if (source_ != nullptr) {
        source_->set_audible(audible);
    }
}

Fetch SongPlayback::next(std::vector<int16_t>& out) {
    const int16_t* samples = nullptr;
    const Fetch fetched = source_->next(samples);
    const size_t before = out.size();
    if (fetched == Fetch::block) {
        const uint64_t taken = shaper_.samples_taken();
        shaper_.push(samples, static_cast<uint32_t>(BLOCK_SAMPLES), out);
        const uint64_t used = shaper_.samples_taken() - taken;
        if (shaper_.done() && used < BLOCK_SAMPLES) {
            past_limit_.assign(samples + used, samples + BLOCK_SAMPLES);
        }
        ++position_;
    } else if (fetched == Fetch::end) {
        shaper_.song_ended(out);
    }
    const size_t added = out.size() - before;
    emitted_ += added;
    const size_t dropped = static_cast<size_t>(std::min<uint64_t>(discard_, added));
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(before),
              out.begin() + static_cast<std::ptrdiff_t>(before + dropped));
    discard_ -= dropped;
    return fetched;
}

Fetch SongPlayback::next_past_limit(std::vector<int16_t>& out) {
    if (!past_limit_.empty()) {
        out.insert(out.end(), past_limit_.begin(), past_limit_.end());
        past_limit_.clear();
        return Fetch::block;
    }
    const int16_t* samples = nullptr;
    const Fetch fetched = source_->next(samples);
    if (fetched == Fetch::block) {
        out.insert(out.end(), samples, samples + BLOCK_SAMPLES);
    }
    return fetched;
}

// The skipped blocks go through the shaper too, which then stands where an
// uninterrupted play would. What it still holds back of them (a fade kept
// until the song is known not to end) is dropped when it comes out.
Fetch SongPlayback::skip(uint64_t blocks) {
    Fetch fetched = Fetch::block;
    for (uint64_t i = 0; i < blocks && fetched == Fetch::block && !shaper_.done(); ++i) {
        dropped_.clear();
        fetched = next(dropped_);
    }
    discard_ = shaper_.samples_taken() - emitted_;
    return fetched;
}

// A seek past the plan's limit stops there, at the block that reaches it;
// a plan being learned is learned on the way.
Fetch SongPlayback::seek(uint64_t block, std::string& error) {
    const uint64_t limit = shaper_.plan().limit_samples;
    if (limit != UNLIMITED) {
        block = std::min(block, (limit + BLOCK_SAMPLES - 1) / BLOCK_SAMPLES);
    }
    if (block < position_ && !open(error)) {
        return Fetch::lost;
    }
    return skip(block - position_);
}

Fetch SongPlayback::seek_sample(uint64_t sample, std::string& error) {
    const Fetch sought = seek(sample / BLOCK_SAMPLES, error);
    if (sought == Fetch::block && position_ == sample / BLOCK_SAMPLES) {
        discard_ += sample % BLOCK_SAMPLES;
    }
    return sought;
}

} // namespace kvt::host
