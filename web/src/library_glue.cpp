// The library for the JavaScript module: kvt_* calls whose records or
// 64-bit values JavaScript cannot pass as they are, as plain C functions.
// Frame counts cross as doubles (exact up to 2^53 frames, some 6000 years at
// 44100 Hz); the rest of libkvt (kvt_render_s16, kvt_set_audible, ...) is
// exported unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <wasm_simd128.h>

#include "libkvt/kvt.h"

namespace {

// The reason of the last open that failed.
kvt_error last_error{};

double frames(uint64_t count) {
    return count == UINT64_MAX ? INFINITY : static_cast<double>(count);
}

// x / 32768 for the 32-bit lanes x of 16-bit samples, exactly: x added to
// the bits of 384.0f, whose unit in the last place is 2^-15, gives the float
// 384 + x / 32768, and 384 taken away leaves x / 32768. (The compiler turns a
// plain conversion into one lane at a time.)
v128_t scaled_floats(v128_t x) {
    const v128_t bias = wasm_f32x4_splat(384.0f);
    return wasm_f32x4_sub(wasm_i32x4_add(x, bias), bias);
}

} // namespace

extern "C" {

// Opens a song at 44100 Hz mono; null on failure, with the reason kept for
// kvtw_error_code and kvtw_error_message.
kvt_song* kvtw_open(const uint8_t* bytes, size_t size, uint32_t loops, uint32_t fade_ms,
                    int forever) {
    kvt_settings settings = kvt_default_settings();
    settings.loops = loops;
    settings.fade_ms = fade_ms;
    settings.forever = forever;
    last_error = kvt_error{};
    return kvt_open_memory(bytes, size, &settings, &last_error);
}

int kvtw_error_code() {
    return last_error.code;
}
const char* kvtw_error_message() {
    return last_error.message;
}

// The settings kvt render uses, for the module's defaults.
uint32_t kvtw_default_loops() {
    return kvt_default_settings().loops;
}
uint32_t kvtw_default_fade_ms() {
    return kvt_default_settings().fade_ms;
}

// What the song holds, into out[7]: channels, instrument bits, ending,
// length (Infinity when it plays for ever), song end, loop start, loop
// length.
void kvtw_info(const kvt_song* song, double* out) {
    kvt_info info{};
    kvt_get_info(song, &info);
    out[0] = info.channels;
    out[1] = info.instruments;
    out[2] = info.ending;
    out[3] = frames(info.length);
    out[4] = frames(info.song_end);
    out[5] = frames(info.loop_start);
    out[6] = frames(info.loop_length);
}

int kvtw_seek(kvt_song* song, double frame) {
    const uint64_t target = frame >= 18446744073709551616.0 ? UINT64_MAX
                            : frame > 0                     ? static_cast<uint64_t>(frame)
                                                            : 0;
    return kvt_seek(song, target);
}

double kvtw_tell(const kvt_song* song) {
    return frames(kvt_tell(song));
}

// kvt_render_float for the module's songs (mono), converting eight samples a
// step: the library's conversion loop takes a tenth of a 128-frame call here.
size_t kvtw_render_float(kvt_song* song, float* out, size_t frames) {
    constexpr size_t PIECE = 1024;
    alignas(16) int16_t piece[PIECE];
    size_t given = 0;
    while (given < frames) {
        const size_t n =
            kvt_render_s16(song, piece, frames - given < PIECE ? frames - given : PIECE);
        float* to = out + given;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const v128_t s = wasm_v128_load(piece + i);
            wasm_v128_store(to + i, scaled_floats(wasm_i32x4_extend_low_i16x8(s)));
            wasm_v128_store(to + i + 4, scaled_floats(wasm_i32x4_extend_high_i16x8(s)));
        }
        for (; i < n; ++i) {
            to[i] = static_cast<float>(piece[i]) / 32768.0f;
        }
        given += n;
        if (n == 0) {
            break;
        }
    }
    return given;
}

} // extern "C"
