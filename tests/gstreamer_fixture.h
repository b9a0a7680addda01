// What the GStreamer plug-in's tests share, besides what tool_fixture.h
// gives: the environment that makes the GStreamer tools and this process find
// the plug-in of this build (its folder in GST_PLUGIN_PATH, a registry of its
// own in a temporary file).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tool_fixture.h"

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

// Each test in a folder of its own; the environment above is set by then.
using GstreamerTest = ToolTest;

} // namespace kvt::test
