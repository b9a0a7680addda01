// What the tests that run VLC's own program share, from the build tree
// (vlc_test.cpp) and from the installed packages (package_test.cpp): its
// command line, as a user it may run as, and the WAV files it writes.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "read_file.h"

namespace kvt::test {

// VLC's stream output keeps back the last block of a track (it passes
// each block on when the next one comes, and at the end there is none): a
// converted song lacks at most its last tenth of a second.
constexpr size_t HELD_BACK_MOST = 44100 / 10;

// The samples of a WAV file's data chunk (up to the file's end, wherever
// its size says it ends).
inline std::vector<int16_t> wav_samples(const std::string& file) {
    const std::string bytes = read_file(file);
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, sizeof size);
        if (bytes.compare(at, 4, "data") == 0) {
            return samples_of(bytes.substr(at + 8, size));
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// VLC's stream output chain that converts a song into a WAV file, as Media
// > Convert does.
inline std::string to_wav(const std::string& out) {
    return "transcode{acodec=s16l,channels=1,samplerate=44100}:std{access=file,mux=wav,dst=" + out +
           "}";
}

// cvlc's options that play into OUT (a WAV file) through its file audio
// output, in real time.
inline std::string into_file(const std::string& out) {
    return "--aout afile --audiofile-file '" + out + "'";
}

// The command line of a VLC program (cvlc, vlc, the media parse) with its
// settings in HOME, ENVIRONMENT (assignments for env, "" for none) telling
// it where its modules are. VLC will not run as root: as root, it runs as
// the user nobody (setpriv), which must reach HOME and what it plays.
// Bounded in time (VLC ends on SIGTERM only when it is not stuck) and in the
// size of the files it writes, whatever goes wrong.
inline std::string vlc_command(const std::string& home, const std::string& environment,
                               const std::string& program, const std::string& options) {
    const std::string user =
        geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    return "ulimit -f 1000000; timeout -k 10 120 " + user + "env HOME='" + home + "' " +
           environment + " " + program + " " + options;
}

} // namespace kvt::test
