// The GStreamer plug-in "kvt": what its parts offer the plug-in's entry.
//
// - kvtdec, the element that decodes a whole .kvt song through libkvt into
//   raw audio (kvtdec.cpp).
// - The type finder that names .kvt songs audio/x-kvt, so that decodebin
//   and playbin pick kvtdec (kvt_typefind.cpp).
#pragma once

#include <gst/gst.h>

// The media type of a KVT song, as the type finder names it and kvtdec takes
// it: the build's KVT_MEDIA_TYPE (CMakeLists.txt), which the desktop's MIME
// description names too.
#define KVT_GST_MEDIA_TYPE KVT_MEDIA_TYPE

gboolean kvt_gst_register_decoder(GstPlugin* plugin);
gboolean kvt_gst_register_typefind(GstPlugin* plugin);
