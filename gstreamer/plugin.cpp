// The entry of the GStreamer plug-in "kvt": registers kvtdec and the type
// finder for .kvt songs.
#include "gstreamer/kvt_gst.h"

#ifndef PACKAGE
#define PACKAGE "kvt"
#endif

namespace {

gboolean plugin_init(GstPlugin* plugin) {
    return kvt_gst_register_decoder(plugin) && kvt_gst_register_typefind(plugin);
}

} // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kvt, "KVT songs: decoder and type finder",
                  plugin_init, KVT_VERSION, "MIT/X11", "kvt", "KVT player project")
