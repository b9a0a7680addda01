// Where the tool's blocks come from: a song played through the plug-in and
// its player process, as a host player plays it, or the engine inside this
// process (--engine). Both hand out the same stream of 128-sample blocks,
// one per call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/plugin_host.h"

namespace kvt::host {

enum class Fetch {
    block, // samples holds the next 128 samples
    end,   // the song has ended
    lost,  // the player process is gone
};

class BlockSource {
  public:
    virtual ~BlockSource() = default;
    // The next block; samples stays valid until the next call.
    virtual Fetch next(const int16_t*& samples) = 0;
};

// A song opened through the plug-in: one player process, closed with the
// source.
class PluginSource : public BlockSource {
  public:
    explicit PluginSource(const PluginLibrary& library) : song_(library) {}
    bool open(const std::string& name) { return song_.open(name); }
    Fetch next(const int16_t*& samples) override;

  private:
    PluginSong song_;
};

// An engine of its own in this process on a song image (the file bytes and
// the one zero byte after them). Any number may play at once, on any
// threads, each used by one thread at a time: while it runs its engine it
// takes the calling thread's blocks (engine/block_sink.h).
class EngineSource : public BlockSource {
  public:
    explicit EngineSource(std::vector<uint8_t> image);
    Fetch next(const int16_t*& samples) override;

  private:
    static void take(void* context, const int16_t* block, uint32_t byte_count);

    // A render pass hands over at most three blocks before next() takes
    // them, so a ring of four holds them all without allocating, and the
    // block next() handed out last is not overwritten before the next call.
    static constexpr uint32_t RING = 4;
    std::vector<uint8_t> image_;
    Engine engine_{};
    std::array<std::array<int16_t, BLOCK_SAMPLES>, RING> ring_{};
    uint32_t first_ = 0; // the oldest block not yet handed out
    uint32_t count_ = 0; // blocks not yet handed out
};

} // namespace kvt::host
