// The engine driver: the block ring, the render pass and the engine state.
#include <cstring>

#include "engine/internal.h"
#include "synth/synth.h"

namespace kvt {

namespace {

// A muted voice is rendered with amplitude 0: it adds nothing to the block,
// and its phase and a one-shot's end move on exactly as when it is heard.
void render_voice(ChannelState& c, int16_t* block, bool heard) {
    c.lfo_fn(c);
    c.phase_step = static_cast<uint32_t>(
        log_to_linear((c.porta_offset >> 10) + (c.vibrato_offset >> 14) + c.pitch));
    c.envelope_fn(c);
    const int32_t level = voice_level(c);
    const int32_t amplitude = level != 0 && heard ? log_to_linear(level) : 0;
    c.render_fn(c, block, amplitude, BLOCK_SAMPLES);
}

// A copy of silence, which the compiler makes plain stores: GCC makes a
// memset of the block one string instruction, which costs more than the
// block.
constexpr int16_t silence[BLOCK_SAMPLES] = {};

void clear_block(int16_t* block) {
    std::memcpy(block, silence, BLOCK_BYTES);
}

} // namespace

void engine_reset(Engine& e) {
    e.engine_state = ENGINE_STOPPED;
    e.ring_current = 0;
    e.ring_target = 0;
    for (int i = 0; i < CHANNEL_COUNT; ++i) {
        set_voice_slot(e, nullptr, i);
    }
}

void engine_start(Engine& e, SongImage image) {
    engine_reset(e);
    song_start(e, image);
    clear_block(e.block_ring[e.ring_current]);
    send_block(e.block_ring[e.ring_current], BLOCK_BYTES);
    e.ring_current = 1;
    e.engine_state = ENGINE_PLAYING;
}

void engine_render_pass(Engine& e) {
    if (e.engine_state != ENGINE_PLAYING) {
        e.engine_state = ENGINE_FINISHED;
        return;
    }
    e.ring_target = static_cast<uint8_t>((e.ring_target + 1) & 3);
    uint8_t next = static_cast<uint8_t>((e.ring_current + 1) & 3);
    while (next != e.ring_target) {
        int16_t* block = e.block_ring[e.ring_current];
        clear_block(block);
        for (int slot = 0; slot < CHANNEL_COUNT; ++slot) {
            ChannelState* c = voice_record(e, slot);
            if (c != nullptr && c->phase_step != 0) {
                render_voice(*c, block, (e.muted >> slot & 1) == 0);
            }
        }
        send_block(block, BLOCK_BYTES);
        e.ring_current = next;
        next = static_cast<uint8_t>((e.ring_current + 1) & 3);
    }
    if (sequencer_tick(e) == 0) {
        e.engine_state = ENGINE_FINISHED;
    }
}

bool engine_is_finished(const Engine& e) {
    return e.engine_state == ENGINE_FINISHED;
}

// The engine reports finished only after the next engine_render_pass, which turns the stopped
// state into ENGINE_FINISHED without rendering.
void engine_stop(Engine& e) {
    if (e.engine_state == ENGINE_PLAYING) {
        e.engine_state = ENGINE_STOPPED;
    }
}

} // namespace kvt
