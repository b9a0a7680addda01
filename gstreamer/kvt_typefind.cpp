// The type finder for KVT songs. The format has no magic number: what the
// header allows checking is that it is whole, that it names one to six
// channels (the engine plays six; more channel words are allowed but rare)
// and that every channel's stream starts after it and inside the file, and
// that the file is not far larger than the 64 KiB its offsets reach. That
// makes a file a possible song, not a certain one; the extension "kvt" puts
// this finder first for such files, and a .kvt file that no finder claims
// (such as one whose header fails these checks) is named by its extension
// alone.
#include <gst/gst.h>

#include <cstdint>

#include "gstreamer/kvt_gst.h"
#include "libkvt/kvt.h"

namespace {

GstStaticCaps song_caps = GST_STATIC_CAPS(KVT_GST_MEDIA_TYPE);

// Larger files are taken for something else (unless named .kvt).
constexpr guint64 LARGEST_LIKELY_SONG = 1 << 20;

// The header as libkvt checks it (kvt_probe), and a size a song can have.
bool plausible_song(GstTypeFind* find) {
    const guint64 length = gst_type_find_get_length(find); // 0: not known
    if (length > LARGEST_LIKELY_SONG) {
        return false;
    }
    // As much of the header's room as the file has.
    for (guint size = KVT_HEADER_MOST; size >= 2; --size) {
        if (const guint8* bytes = gst_type_find_peek(find, 0, size)) {
            return kvt_probe(bytes, size, length) != 0;
        }
    }
    return false;
}

void find_song(GstTypeFind* find, gpointer) {
    if (plausible_song(find)) {
        GstCaps* caps = gst_static_caps_get(&song_caps);
        gst_type_find_suggest(find, GST_TYPE_FIND_POSSIBLE, caps);
        gst_caps_unref(caps);
    }
}

} // namespace

// Two finders: one that reads the header, and one without a function, which
// is how GStreamer names a file by its extension when no finder claims it.
gboolean kvt_gst_register_typefind(GstPlugin* plugin) {
    GstCaps* caps = gst_static_caps_get(&song_caps);
    const gboolean done = gst_type_find_register(plugin, KVT_GST_MEDIA_TYPE, GST_RANK_PRIMARY,
                                                 find_song, "kvt", caps, nullptr, nullptr) &&
                          gst_type_find_register(plugin, "kvt-extension", GST_RANK_PRIMARY, nullptr,
                                                 "kvt", caps, nullptr, nullptr);
    gst_caps_unref(caps);
    return done;
}
