// The song engine: the engine record, the driver that turns a song image
// into a stream of 256-byte PCM blocks, and the one door to the song bytes.
//
// All of an engine's state is one plain record, Engine: the six channel
// records and the engine variables. The player program keeps one, as it
// plays one song in its lifetime; the tools keep as many as they play at
// once, and copy and compare them whole. The blocks leave the engine through
// send_block(), which the engine declares and the program that links it
// defines: the player program hands blocks to the plug-in, the in-process
// tools link engine/block_sink.h instead.
//
// This header is the engine's door: with it come the format module
// (song_format.h: what each byte of a song is, the commands' operands, the
// header) and the synthesizer's channel record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/song_format.h"
#include "synth/synth.h"

namespace kvt {

inline constexpr int CHANNEL_COUNT = 6;
inline constexpr int BLOCK_SAMPLES = 128;
// Samples a second: the engine renders 16-bit mono at 44100 Hz.
inline constexpr uint32_t SAMPLE_RATE = 44100;
inline constexpr uint32_t BLOCK_BYTES = 256;
// The set of the six channels as a mask, bit 0 channel 1 ... bit 5 channel
// 6: every channel.
inline constexpr uint8_t ALL_CHANNELS = 0x3F;

// The song image: the song file followed by one zero byte. Every read of it
// goes through song_byte(), which answers 0 at and beyond its end.
struct SongImage {
    const uint8_t* bytes;
    size_t size;

    friend bool operator==(const SongImage&, const SongImage&) = default;
};

// Driver states.
inline constexpr uint8_t ENGINE_PLAYING = 0;
inline constexpr uint8_t ENGINE_STOPPED = 1;
inline constexpr uint8_t ENGINE_FINISHED = 2;

// One engine. Zero-filled (Engine{}) it is a freshly created engine. It
// holds no pointer into itself, so a copy is an engine of its own in the
// same state: it plays on from there as the original would.
struct Engine {
    // The driver's block ring, first and on cache lines: the oscillators'
    // vector stores go there.
    alignas(64) int16_t block_ring[4][BLOCK_SAMPLES];

    ChannelState channels[CHANNEL_COUNT];
    // Slot i refers to channel i's record while that channel is played
    // (1), to none otherwise (0); the render pass walks the slots in order.
    uint8_t voice_table[CHANNEL_COUNT];
    SongImage song_base;
    uint32_t phrase_table; // position of the phrase table in the image
    uint16_t tempo;
    int16_t tempo_accumulator;
    uint8_t active_sum;

    // The driver's own state, with the ring above.
    uint8_t engine_state;
    uint8_t ring_current;
    uint8_t ring_target;
    // Bit i: channel i is left out of the mix. Its voice plays on as if it
    // were heard (the render pass mixes it with amplitude 0), so clearing the
    // bit later gives the full mix again. 0, every channel heard, in a fresh
    // engine; engine_start leaves it as it is.
    uint8_t muted;

    friend bool operator==(const Engine&, const Engine&) = default;
};

// The record in voice_table slot `slot`, or null.
inline ChannelState* voice_record(Engine& engine, int slot) {
    return engine.voice_table[slot] != 0 ? &engine.channels[slot] : nullptr;
}

// A voice's level on the logarithmic scale as the render pass mixes it: its
// envelope, volume and expression added, wrapping in 32 bits like every
// other level operation; 0 for a level that gives no amplitude (11 or less).
inline int32_t voice_level(const ChannelState& channel) {
    const auto level = static_cast<int32_t>(static_cast<uint32_t>(channel.expression_level) +
                                            static_cast<uint32_t>(channel.volume_level) +
                                            static_cast<uint32_t>(channel.env_level));
    return level > 11 ? level : 0;
}

// The one door to the song bytes: the engine's song image, read as
// song_format.h reads any song.
inline uint8_t song_byte(const Engine& engine, uint32_t position) {
    return song_byte(SongBytes{engine.song_base.bytes, engine.song_base.size}, position);
}

inline uint16_t song_word(const Engine& engine, uint32_t position) {
    return song_word(SongBytes{engine.song_base.bytes, engine.song_base.size}, position);
}

// Driver. The image stays in place, unchanged, while the engine plays it.
void engine_reset(Engine& engine);
void engine_start(Engine& engine, SongImage image);
void engine_render_pass(Engine& engine);
bool engine_is_finished(const Engine& engine);
void engine_stop(Engine& engine);

// The song start and one sequencer call, for running the sequencer without
// rendering (the song analysis): engine_start and engine_render_pass call
// them. sequencer_tick answers 0 once every channel has finished. The second
// form also adds to `events` the stream events the call read: the measure of
// its work, which a tick bounds at EVENT_LIMIT a channel.
void song_start(Engine& engine, SongImage image);
uint8_t sequencer_tick(Engine& engine);
uint8_t sequencer_tick(Engine& engine, uint64_t& events);

// Supplied by the program that links the engine.
void send_block(const void* block, uint32_t byte_count);

} // namespace kvt
