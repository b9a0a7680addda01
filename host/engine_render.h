// Rendering a song with the engine linked into this process.
#pragma once

#include <cstdint>
#include <vector>

namespace kvt::host {

// Receives each block in order; returns false to stop the rendering.
using BlockSink = bool (*)(void* context, const int16_t* samples, uint32_t sample_count);

struct RenderResult {
    uint64_t blocks = 0;   // blocks delivered to the sink
    bool finished = false; // the engine reported the end of the song
};

// Plays the image (file bytes and the appended zero byte) from a freshly
// created engine and hands over at most max_blocks blocks, the four silent
// lead-in blocks included. Stops after the render pass in which the engine
// reports finished.
RenderResult render_in_process(const std::vector<uint8_t>& image, uint64_t max_blocks,
                               BlockSink sink, void* context);

} // namespace kvt::host
