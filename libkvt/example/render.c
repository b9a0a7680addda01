/* render.c: writes a song's samples to standard output with libkvt.
 *
 *     cc render.c $(pkg-config --cflags --libs kvt) -o render
 *     ./render song.kvt > song.raw    (signed 16-bit, 44100 Hz, mono)
 *
 * It prints what the song holds on standard error, then renders it as
 * kvt render does: to its end, or two passes of its loop and a fade. */
#include <kvt.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SONG.kvt > OUT.raw\n", argv[0]);
        return 2;
    }
    kvt_error error;
    kvt_song* song = kvt_open_file(argv[1], NULL, &error);
    if (song == NULL) {
        fprintf(stderr, "%s: %s (%s)\n", argv[1], error.message, kvt_code_text(error.code));
        return 1;
    }

    kvt_info info;
    kvt_get_info(song, &info);
    const char* ending = info.ending == KVT_ENDS    ? "ends"
                         : info.ending == KVT_LOOPS ? "loops"
                                                    : "undecided";
    fprintf(stderr, "libkvt %s: %d channels, %s, %.3f seconds\n", kvt_version(), info.channels,
            ending, (double)info.length / 44100.0);
    for (int i = 0; i < 17; ++i) {
        if (info.instruments & (1u << i)) {
            fprintf(stderr, "  instrument %d: %s\n", i, kvt_instrument_name(i));
        }
    }

    int16_t buffer[4096];
    size_t frames;
    while ((frames = kvt_render_s16(song, buffer, 4096)) > 0) {
        if (fwrite(buffer, sizeof buffer[0], frames, stdout) != frames) {
            kvt_close(song);
            return 1;
        }
    }
    kvt_close(song);
    return 0;
}
