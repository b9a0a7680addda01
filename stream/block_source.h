// Where blocks come from: the interface every source of a song's blocks
// offers, and the engine inside this process. Each source hands out the
// same stream of 128-sample blocks, one per call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace kvt::stream {

enum class Fetch {
    block, // samples holds the next 128 samples
    end,   // the song has ended
    lost,  // the source is gone (a player process that ended)
};

class BlockSource {
  public:
    virtual ~BlockSource() = default;
    // The next block; samples stays valid until the next call.
    virtual Fetch next(const int16_t*& samples) = 0;
    // The channels heard (bit 0 channel 1 ... bit 5 channel 6; every one
    // until set) in the blocks the source renders from now on. The song
    // plays on as before: only what is added into the mix changes.
    virtual void set_audible(uint8_t audible) = 0;
};

// An engine of its own in this process on a song image (the file bytes and
// the one zero byte after them). Any number may play at once, on any
// threads, each used by one thread at a time: while it runs its engine it
// takes the calling thread's blocks (engine/block_sink.h).
class EngineSource : public BlockSource {
  public:
    explicit EngineSource(std::vector<uint8_t> image);
    Fetch next(const int16_t*& samples) override;
    // Kept by restart() and go_back().
    void set_audible(uint8_t audible) override;
    // Starts the song again from its first block, allocating nothing.
    void restart();
    // The engine's state after the blocks handed out so far were rendered.
    const Engine& engine() const { return engine_; }
    // Whether every block rendered has been handed out: the whole state is
    // then engine(), and go_back() can return to it.
    bool between_passes() const { return count_ == 0; }
    // Back to a state engine() had between passes, allocating nothing.
    void go_back(const Engine& state);
    // The song image it plays, for as long as the source lives.
    const std::vector<uint8_t>& image() const { return image_; }

  private:
    static void take(void* context, const int16_t* block, uint32_t byte_count);

    // A render pass hands over at most three blocks before next() takes
    // them, so a ring of four holds them all without allocating, and the
    // block next() handed out last is not overwritten before the next call.
    static constexpr uint32_t RING = 4;
    std::vector<uint8_t> image_;
    Engine engine_{};
    uint8_t muted_ = 0; // the engine's muted channels
    std::array<std::array<int16_t, BLOCK_SAMPLES>, RING> ring_{};
    uint32_t first_ = 0; // the oldest block not yet handed out
    uint32_t count_ = 0; // blocks not yet handed out
};

} // namespace kvt::stream
