// The Audacious input plug-in for KVT songs, on libkvt: Audacious loads it
// from its plugin folder as Input/kvt.so and finds it through its exported
// instance, aud_plugin_instance (kvt_audacious.cpp).
//
// It names .kvt files its own, and other files whose header could be a
// song's; it reads a song's length and facts into the playlist's tuple and
// plays it as libkvt renders it (signed 16-bit, 44100 Hz, mono), seeking to
// the frame of the millisecond asked.
#pragma once

#include <libaudcore/plugin.h>

class KvtPlugin : public InputPlugin {
  public:
    static const char about[];
    static const char* const extensions[];
    static const char* const mimes[];

    static constexpr PluginInfo plugin_info = {"KVT Songs", nullptr, about, nullptr, 0};

    constexpr KvtPlugin()
        : InputPlugin(plugin_info, InputInfo().with_exts(extensions).with_mimes(mimes)) {}

    bool is_our_file(const char* filename, VFSFile& file) override;
    bool read_tag(const char* filename, VFSFile& file, Tuple& tuple, Index<char>* image) override;
    bool play(const char* filename, VFSFile& file) override;
};
