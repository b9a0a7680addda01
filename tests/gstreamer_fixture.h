// What the GStreamer plug-in's tests share, besides what program_fixture.h
// gives: the environment that makes the GStreamer tools and this process find
// the plug-in of this build (its folder in GST_PLUGIN_PATH, a registry of its
// own in a temporary file), and two songs whose timing search is slow.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace kvt::test {

// A GStreamer tool's command. The tools are not built with the sanitizers: a
// sanitizer build's plug-in needs their runtime loaded first, in the tool and
// in the plug-in scanner it starts (only there: the shell need not carry it).
inline std::string gst_tool(const std::string& name) {
    const std::string preload = KVT_TEST_SANITIZER_PRELOAD;
    return preload.empty() ? name : "env LD_PRELOAD='" + preload + "' " + name;
}

// Set before anything in this process asks GStreamer, and inherited by every
// tool the tests run. The registry is filled once by a tool, so that this
// process, which loads the plug-in itself, finds it there and scans nothing.
struct GstreamerEnvironment {
    std::string registry;

    GstreamerEnvironment() {
        char name[] = "/tmp/kvt-gst-registry-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            unlink(name); // GStreamer writes it anew
        }
        registry = name;
        setenv("GST_PLUGIN_PATH", KVT_TEST_GST_PLUGIN_DIR, 1);
        setenv("GST_REGISTRY", registry.c_str(), 1);
        run(gst_tool("gst-inspect-1.0") + " kvt");
    }
    ~GstreamerEnvironment() { unlink(registry.c_str()); }
};

inline const GstreamerEnvironment gstreamer_environment;

// Songs whose timing search takes far longer than rendering the first
// buffer does. 19 bytes: a tempo change on every tick for some 90 hours,
// which the search follows for 30 minutes of song (some 1.2 million calls
// and events), and which then plays ten.
inline const std::vector<uint8_t> tempo_changes = {0x01, 0x03, 0x00, 0xE4, 0x00, 0xE4, 0x00,
                                                   0xE4, 0x00, 0xE7, 0xFF, 0x01, 0xE0, 0xE7,
                                                   0xFE, 0xE0, 0xE5, 0xE5, 0xE5};

// Six channels reading close to the per-tick event bound on every tick (an
// inline loop of 255 passes around 15 no-ops before each one-tick rest), 4 x
// 255 such ticks and a jump back: a loop the search finds after reading
// some 50 million events.
inline std::vector<uint8_t> heavy_loop() {
    std::vector<uint8_t> song = {6};
    for (int k = 0; k < 6; ++k) {
        song.insert(song.end(), {19, 0});
    }
    song.insert(song.end(), 6, 0);
    song.insert(song.end(), {0xE7, 0xFF, 0x01, 0xE4, 0x04, 0xE4, 0xFF, 0xE4, 0xFF});
    song.insert(song.end(), 15, 0xF7);
    song.insert(song.end(), {0xE5, 0xE0, 0xE5, 0xE5, 0xE2, 22, 0});
    return song;
}

// Each test in a folder of its own; the environment above is set by then.
using GstreamerTest = ProgramTest;

} // namespace kvt::test
