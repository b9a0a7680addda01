// The engine driver: the block ring, the render pass and the engine state.
#include <cstring>

#include "engine/engine.h"
#include "synth/synth.h"

namespace kvt {

uint8_t engine_state;
int16_t block_ring[4][BLOCK_SAMPLES];
uint8_t ring_current;
uint8_t ring_target;

namespace {

// Level sums wrap in 32 bits like every other level operation.
int32_t level_sum(const ChannelState& c) {
    return static_cast<int32_t>(static_cast<uint32_t>(c.expression_level) +
                                static_cast<uint32_t>(c.volume_level) +
                                static_cast<uint32_t>(c.env_level));
}

void render_voice(ChannelState& c, int16_t* block) {
    c.lfo_fn(c);
    c.phase_step = static_cast<uint32_t>(
        log_to_linear((c.porta_offset >> 10) + (c.vibrato_offset >> 14) + c.pitch));
    c.envelope_fn(c);
    const int32_t level = level_sum(c);
    const int32_t amplitude = level > 11 ? log_to_linear(level) : 0;
    c.render_fn(c, block, amplitude, BLOCK_SAMPLES);
}

} // namespace

void engine_create() {
    std::memset(static_cast<void*>(channels), 0, sizeof channels);
    for (ChannelState*& slot : voice_table) {
        slot = nullptr;
    }
    song_base = SongImage{nullptr, 0};
    phrase_table = 0;
    tempo = 0;
    tempo_accumulator = 0;
    active_sum = 0;
    engine_state = 0;
    std::memset(block_ring, 0, sizeof block_ring);
    ring_current = 0;
    ring_target = 0;
}

void engine_reset() {
    engine_state = ENGINE_STOPPED;
    ring_current = 0;
    ring_target = 0;
    for (int i = 0; i < CHANNEL_COUNT; ++i) {
        set_voice_slot(nullptr, i);
    }
}

void engine_start(SongImage image) {
    engine_reset();
    song_start(image);
    std::memset(block_ring[ring_current], 0, BLOCK_BYTES);
    send_block(block_ring[ring_current], BLOCK_BYTES);
    ring_current = 1;
    engine_state = ENGINE_PLAYING;
}

void engine_render_pass() {
    if (engine_state != ENGINE_PLAYING) {
        engine_state = ENGINE_FINISHED;
        return;
    }
    ring_target = static_cast<uint8_t>((ring_target + 1) & 3);
    uint8_t next = static_cast<uint8_t>((ring_current + 1) & 3);
    while (next != ring_target) {
        int16_t* block = block_ring[ring_current];
        std::memset(block, 0, BLOCK_BYTES);
        for (ChannelState* c : voice_table) {
            if (c != nullptr && c->phase_step != 0) {
                render_voice(*c, block);
            }
        }
        send_block(block, BLOCK_BYTES);
        ring_current = next;
        next = static_cast<uint8_t>((ring_current + 1) & 3);
    }
    if (sequencer_tick() == 0) {
        engine_state = ENGINE_FINISHED;
    }
}

bool engine_is_finished() {
    return engine_state == ENGINE_FINISHED;
}

void engine_stop() {
    if (engine_state == ENGINE_PLAYING) {
        engine_state = ENGINE_STOPPED;
    }
}

} // namespace kvt
