// vlc_media_info FILE [VLC OPTION...]: what VLC makes of a file when it
// parses it for its playlist (libvlc's media parse, which opens the file
// with its demuxers): one line each for the outcome, the length in
// milliseconds, the title, the description and the tracks.
//
//     parsed: done
//     length: 65132
//     title: demo.kvt
//     description: 6 channels; instruments: ...
//     track: audio s16l 44100 Hz 1 channel
#include <vlc/vlc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* outcome(libvlc_media_parsed_status_t status) {
    switch (status) {
    case libvlc_media_parsed_status_skipped:
        return "skipped";
    case libvlc_media_parsed_status_failed:
        return "failed";
    case libvlc_media_parsed_status_timeout:
        return "timeout";
    case libvlc_media_parsed_status_done:
        return "done";
    }
    return "none";
}

void print_meta(libvlc_media_t* media, const char* name, libvlc_meta_t meta) {
    char* text = libvlc_media_get_meta(media, meta);
    std::printf("%s: %s\n", name, text != nullptr ? text : "");
    libvlc_free(text);
}

std::string fourcc(uint32_t codec) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        text[static_cast<size_t>(i)] = static_cast<char>(codec >> (8 * i) & 0xFF);
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [VLC OPTION...]\n", argv[0]);
        return 2;
    }
    std::vector<const char*> options(argv + 2, argv + argc);
    libvlc_instance_t* vlc = libvlc_new(static_cast<int>(options.size()), options.data());
    if (vlc == nullptr) {
        std::fprintf(stderr, "libvlc could not start\n");
        return 1;
    }
    libvlc_media_t* media = libvlc_media_new_path(vlc, argv[1]);
    constexpr int TIMEOUT_MS = 20000;
    if (media == nullptr ||
        libvlc_media_parse_with_options(media, libvlc_media_parse_local, TIMEOUT_MS) != 0) {
        std::fprintf(stderr, "the parse did not start\n");
        libvlc_release(vlc);
        return 1;
    }
    // libvlc answers the parse's end with a timeout of its own: the wait
    // ends then.
    libvlc_media_parsed_status_t status{};
    while ((status = libvlc_media_get_parsed_status(media)) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("parsed: %s\n", outcome(status));
    std::printf("length: %lld\n", static_cast<long long>(libvlc_media_get_duration(media)));
    print_meta(media, "title", libvlc_meta_Title);
    print_meta(media, "description", libvlc_meta_Description);
    libvlc_media_track_t** tracks = nullptr;
    const unsigned count = libvlc_media_tracks_get(media, &tracks);
    for (unsigned i = 0; i < count; ++i) {
        const libvlc_media_track_t* track = tracks[i];
        if (track->i_type == libvlc_track_audio) {
            std::printf("track: audio %s %u Hz %u channel%s\n", fourcc(track->i_codec).c_str(),
                        track->audio->i_rate, track->audio->i_channels,
                        track->audio->i_channels == 1 ? "" : "s");
        } else {
            std::printf("track: other\n");
        }
    }
    libvlc_media_tracks_release(tracks, count);
    libvlc_media_release(media);
    libvlc_release(vlc);
    return 0;
}
