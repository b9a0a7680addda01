// What the tests that run Debian's Audacious share, with the plug-in of the
// build tree (audacious_test.cpp) and with the installed package
// (package_test.cpp): Audacious headless, its output the file writer into
// WAV files, and audtool driving it. Its configuration (XDG_CONFIG_HOME,
// written anew for every run) selects the file writer, WAV, 16 bits, into a
// folder of the run's own. Every run has a D-Bus session of its own
// (dbus-run-session): audtool talks to that Audacious over it, and neither
// reaches a desktop's Audacious.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "read_file.h"

namespace kvt::test {

// A WAV file as the file writer leaves it.
struct Wav {
    bool found = false; // a RIFF WAVE file with a data chunk
    int format = 0;     // 1: integer PCM
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::vector<int16_t> samples;
};

inline uint32_t little_endian(const std::string& bytes, size_t at, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return value;
}

inline Wav read_wav(const std::string& file) {
    Wav wav;
    const std::string bytes = read_file(file);
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return wav;
    }
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const size_t size = little_endian(bytes, at + 4, 4);
        const size_t body = at + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            wav.format = static_cast<int>(little_endian(bytes, body, 2));
            wav.channels = static_cast<int>(little_endian(bytes, body + 2, 2));
            wav.rate = static_cast<int>(little_endian(bytes, body + 4, 4));
            wav.bits = static_cast<int>(little_endian(bytes, body + 14, 2));
        } else if (id == "data") {
            wav.samples = samples_of(bytes.substr(body, size));
            wav.found = true;
            break;
        }
        at = body + size + (size & 1);
    }
    return wav;
}

// A file: URI, with what is not a plain path character escaped.
inline std::string uri_of(const std::string& file) {
    std::string uri = "file://";
    for (const unsigned char c : file) {
        if (std::isalnum(c) != 0 ||
            std::string("/-._~").find(static_cast<char>(c)) != std::string::npos) {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

// The value audtool printed after "NAME: " in a session's output.
inline std::string field(const std::string& output, const std::string& name) {
    const std::string key = "\n" + name + ": ";
    const size_t at = ("\n" + output).find(key);
    if (at == std::string::npos) {
        return "(not printed)";
    }
    const size_t start = at + key.size() - 1;
    return output.substr(start, output.find('\n', start) - start);
}

// The runs of one Audacious, as shell command lines for the caller to run;
// their files (configuration, output, the session's script) in DIR.
struct AudaciousSessions {
    std::string dir;
    std::string audacious;        // the command that starts Audacious
    std::string plugin_folder;    // the plugin folder it reads (Output/filewriter.so)
    std::string audtool;          // audtool's program
    std::string dbus_run_session; // dbus-run-session's program

    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string written(const std::string& stem) const { return path("out/" + stem + ".wav"); }

    // Plays FILE from its start to its end (-q: Audacious quits then).
    std::string play(const std::string& file) const {
        configure();
        return session("$AUDACIOUS -H -q '" + file + "'\necho \"audacious exited $?\"\n");
    }

    // Starts Audacious with SONG in its playlist, paused at RESUME_MS, as
    // Audacious leaves a song it is quit on, and runs COMMANDS (sh, with
    // $AUDTOOL) once it is so; Audacious quits when playback stops.
    std::string resumed(const std::string& song, int resume_ms, const std::string& commands) const {
        const std::string config = configure();
        std::ofstream(config + "/playlists/order") << "1000";
        std::ofstream(config + "/playlists/1000.audpl")
            << "title=Songs\nuri=" << uri_of(song) << "\n";
        std::ofstream(config + "/playlist-state")
            << "active 0\nplaying 0\nplaylist 0\nposition 0\nresume-state 2\nresume-time "
            << resume_ms << "\n";
        // Audacious answers D-Bus before its start-up is over, and a command
        // then aborts it: the file writer's output file shows that playback
        // has begun.
        return session("$AUDACIOUS -H -q &\n"
                       "for i in $(seq 400); do\n"
                       "  [ -e '" +
                       written(std::filesystem::path(song).stem().string()) +
                       "' ] && [ \"$($AUDTOOL playback-status)\" = paused ] && break\n"
                       "  sleep 0.05\n"
                       "done\n" +
                       commands +
                       "wait $!\n"
                       "echo \"audacious exited $?\"\n");
    }

  private:
    // A fresh configuration and output folder; gives Audacious's own folder.
    std::string configure() const {
        const std::string config = path("config/audacious");
        std::filesystem::remove_all(path("config"));
        std::filesystem::remove_all(path("out"));
        std::filesystem::create_directories(config + "/playlists");
        std::filesystem::create_directories(path("out"));
        // The file writer as the output, WAV at 16 bits: Audacious's samples
        // are floats inside, and 16-bit integers from 16-bit integers come
        // back the same. Nothing else touches them by default (no effects,
        // no software volume, replay gain of 0 dB for songs without gain).
        std::ofstream(config + "/config") << "[audacious]\n"
                                             "output_bit_depth=16\n"
                                             "resume_playback_on_startup=TRUE\n"
                                             "[filewriter]\n"
                                             "fileext=0\n"
                                             "file_path="
                                          << uri_of(path("out"))
                                          << "\n"
                                             "filenamefromtags=FALSE\n"
                                             "save_original=FALSE\n"
                                             "use_suffix=FALSE\n";
        // The file writer is never chosen by itself: the plug-in registry
        // says it is the enabled output. Its stamp 0 makes Audacious read
        // the plug-in again, and keep it enabled.
        std::ofstream(config + "/plugin-registry")
            << "format 11\n"
               "output "
            << plugin_folder
            << "/Output/filewriter.so\n"
               "stamp 0\nversion 48\nflags 0\nname FileWriter Plugin\ndomain audacious-plugins\n"
               "priority 10\nabout 1\nconfig 1\nenabled 1\n";
        return config;
    }

    // The command that runs SCRIPT (sh) in a D-Bus session of its own,
    // where $AUDACIOUS and $AUDTOOL run the programs, its files in DIR.
    std::string session(const std::string& script) const {
        std::ofstream(path("session.sh"))
            << "AUDACIOUS='" << audacious << "'\nAUDTOOL='" << audtool << "'\n"
            << script;
        return "cd '" + dir +
               "' && env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME='" + dir +
               "' XDG_CONFIG_HOME='" + path("config") + "' XDG_CACHE_HOME='" + path("cache") +
               "' XDG_DATA_HOME='" + path("data") + "' timeout 60 '" + dbus_run_session +
               "' -- sh session.sh";
    }
};

} // namespace kvt::test
