// kvtdec: a KVT song in, raw audio out (signed 16-bit, 44100 Hz, mono).
//
// The sink pad gathers the whole song file until the end of the stream; then
// libkvt opens it and a task on the source pad renders it buffer by buffer.
// Duration, seeking (to the exact sample) and the tags come from the
// library. A song the library refuses is an error message on the bus.
//
// The song plays at once: the library learns its length as it renders, and
// until then the duration is not known. Between buffers the task runs the
// library's search on by a bounded amount of work besides, and a duration
// or seeking query while the element is not playing (a paused or
// prerolled pipeline, as a discoverer asks it, where the task waits in the
// sink) finishes it. Once the length is known, kvtdec posts a
// duration-changed message and sends the tags, which say the song's length.
//
// Channels can be muted (the mute property), also while the song plays:
// the task hands the channels heard to the song before every buffer.
//
// Threads: the song is opened on the upstream streaming thread (at its end
// of stream) and rendered on the source pad's task. A seek pauses that task
// and moves the song under the source pad's stream lock; a seek that comes
// before the song is open is kept and carried out as it opens. The
// properties and the kept seek are under the object lock; what queries and
// seeks read from other threads (whether the song is open, its length) is
// atomic, and the song is published as open under the object lock too, so
// that a seek is either kept before the open takes it or finds the song open.
// Every call into the song is made under the song lock, which is never held
// while pushing or posting, so that a query (which may come on any thread,
// the task's own included) can run the search while the task waits.
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "gstreamer/kvt_gst.h"
#include "libkvt/kvt.h"

GST_DEBUG_CATEGORY_STATIC(kvtdec_debug);
#define GST_CAT_DEFAULT kvtdec_debug

namespace {

constexpr uint32_t RATE = KVT_ENGINE_RATE;
constexpr size_t BUFFER_FRAMES = 4096;
// Work of the timing search (sequencer calls and events read) between two
// buffers while the length is not known. Where a unit costs most (a song
// that reads few events a call: some 65 ns) this is more than the whole
// search of every such song made so far (1.2 million units, 75 ms, the
// slowest); where a song reads thousands of events a call it is some 13 ms,
// and the slowest such song is known after 15 buffers (47 from rendering
// alone).
constexpr uint64_t LEARN_WORK = uint64_t{1} << 22;
// The library refuses songs of 2 GiB or more: gathering stops there.
constexpr guint LARGEST_SONG = 0x7FFFFFFF;

// A seek that kvtdec takes, as its event asks: a start and a stop, each a
// time or a sample (the format), from the song's start (SET) or left as it
// is (NONE).
struct Seek {
    GstFormat format;
    GstSeekType start_type;
    gint64 start;
    GstSeekType stop_type;
    gint64 stop;
    guint32 seqnum;
};

struct KvtDec {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;

    // Properties: how the song is rendered, read when it opens.
    guint loops;
    guint fade_ms;
    gboolean forever;
    // The mute property, as given and as the channels heard; the task
    // hands the set to the song before each buffer it renders.
    gchar* mute;
    guint audible;

    GByteArray* data; // the song file as gathered so far
    GMutex song_lock; // held for every call into the song
    kvt_song* song;
    gboolean length_taken; // the task has taken the length: end, tags, message
    uint64_t end_frame;    // rendering stops here: the song's length or a seek's stop
    gboolean need_segment;
    GstTagList* tags; // what the song holds, sent after the first segment
    gboolean discont;
    guint32 seqnum;     // of the seek that the next segment answers
    gboolean seek_kept; // a seek came before the song was open: kept_seek
    Seek kept_seek;

    // Atomic: read from any thread (see published()).
    gboolean ready;  // the song is open
    uint64_t length; // frames in all, UINT64_MAX for a song that plays for ever,
                     // KVT_LENGTH_UNKNOWN until the library has learned it
};

struct KvtDecClass {
    GstElementClass parent_class;
};

enum { PROP_0, PROP_LOOPS, PROP_FADE_MS, PROP_FOREVER, PROP_MUTE };

GType kvt_dec_get_type();
G_DEFINE_TYPE(KvtDec, kvt_dec, GST_TYPE_ELEMENT)

KvtDec* kvt_dec_of(gpointer object) {
    return G_TYPE_CHECK_INSTANCE_CAST(object, kvt_dec_get_type(), KvtDec);
}

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                             GST_STATIC_CAPS(KVT_GST_MEDIA_TYPE));

// Native byte order: S16LE on the machines this builds for.
// clang-format off
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) " GST_AUDIO_NE(S16) ", "
                    "rate = (int) " G_STRINGIFY(KVT_ENGINE_RATE) ", "
                    "channels = (int) 1, layout = (string) interleaved"));
// clang-format on

struct Published {
    bool ready;
    uint64_t length;
};

void publish(KvtDec* dec, bool ready, uint64_t length) {
    std::atomic_ref<uint64_t>(dec->length).store(length, std::memory_order_release);
    std::atomic_ref<gboolean>(dec->ready).store(ready, std::memory_order_release);
}

Published published(KvtDec* dec) {
    const bool ready = std::atomic_ref<gboolean>(dec->ready).load(std::memory_order_acquire) != 0;
    return {ready, std::atomic_ref<uint64_t>(dec->length).load(std::memory_order_acquire)};
}

// The time of a frame, G_MAXINT64 ns (some 292 years) at most: a song of
// many loops may last longer than a clock time can say, and the largest
// time is not GST_CLOCK_TIME_NONE (no time at all).
GstClockTime time_of(uint64_t frame) {
    constexpr uint64_t LAST_TIMED_FRAME = G_MAXINT64 / GST_SECOND * RATE;
    return frame >= LAST_TIMED_FRAME ? G_MAXINT64 : gst_util_uint64_scale(frame, GST_SECOND, RATE);
}

// The first frame at or after a time: time_of() and back gives the same
// frame, so a seek to a buffer's timestamp lands on its first sample.
uint64_t frame_at(GstClockTime time) {
    return gst_util_uint64_scale_ceil(time, RATE, GST_SECOND);
}

// The codec, what the song holds as the comment, and its duration: once the
// length is known, when kvt_describe says it at once.
GstTagList* song_tags(const kvt_song* song, const kvt_info& info) {
    std::string comment(kvt_describe(song, nullptr, 0), '\0');
    kvt_describe(song, comment.data(), comment.size() + 1);
    GstTagList* tags = gst_tag_list_new_empty();
    gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_AUDIO_CODEC, "KVT song", GST_TAG_COMMENT,
                     comment.c_str(), nullptr);
    if (info.length != UINT64_MAX) {
        gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_DURATION, time_of(info.length),
                         nullptr);
    }
    return tags;
}

// Why kvtdec does not take a seek, or null when it does. Key units,
// accuracy, snapping and trick modes change nothing: every sample is a key
// unit and every seek is exact. A SET of -1 is none: the song's start for a
// start, no stop for a stop.
const char* refusal(gdouble rate, GstSeekFlags flags, const Seek& seek) {
    if (rate != 1.0) {
        return "a rate other than 1 (reverse or fast play)";
    }
    if (seek.format != GST_FORMAT_TIME && seek.format != GST_FORMAT_DEFAULT) {
        return "a format other than time or samples";
    }
    // Without the flush the task may be waiting in a paused sink, and
    // pausing it would wait as long.
    if ((flags & GST_SEEK_FLAG_FLUSH) == 0) {
        return "not flushing";
    }
    // A segment seek asks for a segment-done message at its stop, where
    // kvtdec ends the stream.
    if ((flags & GST_SEEK_FLAG_SEGMENT) != 0) {
        return "a segment seek (no segment-done is sent)";
    }
    if (seek.start_type == GST_SEEK_TYPE_END || seek.stop_type == GST_SEEK_TYPE_END) {
        return "a position counted from the end";
    }
    if ((seek.start_type == GST_SEEK_TYPE_SET && seek.start < -1) ||
        (seek.stop_type == GST_SEEK_TYPE_SET && seek.stop < -1)) {
        return "a position before the start";
    }
    return nullptr;
}

// The frame of a SET start or stop other than -1.
uint64_t frame_of(GstFormat format, gint64 value) {
    return format == GST_FORMAT_TIME ? frame_at(static_cast<GstClockTime>(value))
                                     : static_cast<uint64_t>(value);
}

// Runs the library's search on by work, and once it has learned the song's
// length takes it: the queries answer it, the rendering stops there and the
// tags that say it go before the next buffer. At the song's end (ended) the
// library is asked to finish learning it. True when the length was taken
// now: the caller then posts duration-changed, with the song lock released.
// With the song lock and the source pad's stream lock held.
bool take_length(KvtDec* dec, uint64_t work, bool ended = false) {
    if (dec->length_taken || (!ended && kvt_learn_length(dec->song, work) == KVT_LENGTH_UNKNOWN)) {
        return false;
    }
    kvt_info info{};
    kvt_get_info(dec->song, &info); // at once where the length is known
    const uint64_t length = info.length;
    dec->length_taken = TRUE;
    dec->end_frame = std::min(dec->end_frame, length);
    publish(dec, true, length);
    GST_DEBUG_OBJECT(dec, "the song is %" G_GUINT64_FORMAT " frames long", length);
    if (dec->tags != nullptr) {
        gst_tag_list_unref(dec->tags);
    }
    dec->tags = song_tags(dec->song, info);
    return true;
}

void announce_length(KvtDec* dec) {
    gst_element_post_message(GST_ELEMENT(dec), gst_message_new_duration_changed(GST_OBJECT(dec)));
}

// Moves the song as a seek asks, with the source pad's stream lock held and
// no task rendering. The library refuses a seek farther than it renders in
// about a second from where it can start; the song then plays on from
// where it was.
bool move(KvtDec* dec, const Seek& seek) {
    g_mutex_lock(&dec->song_lock);
    uint64_t target = kvt_tell(dec->song);
    if (seek.start_type == GST_SEEK_TYPE_SET) {
        target = seek.start == -1 ? 0 : frame_of(seek.format, seek.start);
    }
    const kvt_code code = kvt_seek(dec->song, target);
    // A seek ahead has the library learn the length.
    const bool learned = code == KVT_OK && take_length(dec, 0);
    g_mutex_unlock(&dec->song_lock);
    if (learned) {
        announce_length(dec);
    }
    if (code != KVT_OK) {
        GST_DEBUG_OBJECT(dec, "seek to frame %" G_GUINT64_FORMAT " refused: %s (too far to render)",
                         target, kvt_code_text(code));
        return false;
    }
    uint64_t length = published(dec).length;
    length = length == KVT_LENGTH_UNKNOWN ? UINT64_MAX : length;
    if (seek.stop_type == GST_SEEK_TYPE_SET) {
        dec->end_frame =
            seek.stop == -1 ? length : std::min(frame_of(seek.format, seek.stop), length);
    }
    dec->seqnum = seek.seqnum;
    GST_DEBUG_OBJECT(
        dec, "seek to frame %" G_GUINT64_FORMAT ", rendering up to frame %" G_GUINT64_FORMAT,
        target, dec->end_frame);
    return true;
}

void loop(gpointer user_data);

// Called with the source pad's stream lock held or before the task runs.
void start_task(KvtDec* dec) {
    gst_pad_start_task(dec->srcpad, loop, dec, nullptr);
}

// The whole file is here: open the song, say what the stream is, start
// rendering.
void open_song(KvtDec* dec) {
    kvt_settings settings = kvt_default_settings();
    GST_OBJECT_LOCK(dec);
    settings.loops = dec->loops;
    settings.fade_ms = dec->fade_ms;
    settings.forever = dec->forever;
    GST_OBJECT_UNLOCK(dec);
    kvt_error error{};
    kvt_song* song = kvt_open_memory(dec->data->data, dec->data->len, &settings, &error);
    g_byte_array_set_size(dec->data, 0);
    if (song == nullptr) {
        GST_ELEMENT_ERROR(dec, STREAM, DECODE, ("%s", error.message),
                          ("libkvt refused the song: %s", kvt_code_text(error.code)));
        return;
    }
    GST_PAD_STREAM_LOCK(dec->srcpad);
    g_mutex_lock(&dec->song_lock);
    dec->song = song;
    dec->length_taken = FALSE;
    g_mutex_unlock(&dec->song_lock);
    dec->end_frame = UINT64_MAX; // the song's end, once the library knows it
    dec->need_segment = TRUE;
    dec->discont = TRUE;
    dec->seqnum = gst_util_seqnum_next();
    GST_OBJECT_LOCK(dec);
    const bool kept = dec->seek_kept != 0;
    const Seek seek = dec->kept_seek;
    dec->seek_kept = FALSE;
    publish(dec, true, KVT_LENGTH_UNKNOWN);
    GST_OBJECT_UNLOCK(dec);
    if (kept) {
        move(dec, seek);
    }

    GstCaps* caps = gst_pad_get_pad_template_caps(dec->srcpad);
    gst_pad_set_caps(dec->srcpad, caps);
    gst_caps_unref(caps);
    start_task(dec);
    GST_PAD_STREAM_UNLOCK(dec->srcpad);
}

// The source pad's task: one buffer a call.
void loop(gpointer user_data) {
    KvtDec* dec = kvt_dec_of(user_data);
    GST_OBJECT_LOCK(dec);
    const guint audible = dec->audible;
    GST_OBJECT_UNLOCK(dec);
    g_mutex_lock(&dec->song_lock);
    // Between two buffers the search runs on; the first buffer after the
    // open or a seek, which the pipeline waits for, comes at once.
    bool learned = !dec->need_segment && take_length(dec, LEARN_WORK);
    const uint64_t position = kvt_tell(dec->song);
    const uint64_t stop = dec->end_frame;
    GstTagList* tags = std::exchange(dec->tags, nullptr);
    kvt_set_audible(dec->song, audible);
    GstBuffer* buffer = nullptr;
    if (position < stop) {
        const size_t frames =
            static_cast<size_t>(std::min<uint64_t>(BUFFER_FRAMES, stop - position));
        buffer = gst_buffer_new_allocate(nullptr, frames * sizeof(int16_t), nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        const size_t got = kvt_render_s16(dec->song, reinterpret_cast<int16_t*>(map.data), frames);
        gst_buffer_unmap(buffer, &map);
        learned = take_length(dec, 0, got == 0) || learned;
        if (got == 0) {
            gst_buffer_unref(buffer);
            buffer = nullptr;
        } else {
            gst_buffer_set_size(buffer, static_cast<gssize>(got * sizeof(int16_t)));
            GST_BUFFER_PTS(buffer) = time_of(position);
            GST_BUFFER_DURATION(buffer) = time_of(position + got) - time_of(position);
            GST_BUFFER_OFFSET(buffer) = position;
            GST_BUFFER_OFFSET_END(buffer) = position + got;
        }
    }
    g_mutex_unlock(&dec->song_lock);

    if (learned) {
        announce_length(dec);
    }
    if (dec->need_segment) {
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        segment.start = time_of(position);
        segment.time = segment.start;
        segment.position = segment.start;
        segment.stop = stop == UINT64_MAX ? GST_CLOCK_TIME_NONE : time_of(stop);
        GstEvent* event = gst_event_new_segment(&segment);
        gst_event_set_seqnum(event, dec->seqnum);
        gst_pad_push_event(dec->srcpad, event);
        dec->need_segment = FALSE;
    }
    if (tags != nullptr) {
        gst_pad_push_event(dec->srcpad, gst_event_new_tag(tags));
    }
    GstFlowReturn flow = GST_FLOW_EOS;
    if (buffer != nullptr) {
        if (dec->discont) {
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
            dec->discont = FALSE;
        }
        flow = gst_pad_push(dec->srcpad, buffer);
    }
    if (flow == GST_FLOW_OK) {
        return;
    }
    GST_DEBUG_OBJECT(dec, "pausing: %s", gst_flow_get_name(flow));
    gst_pad_pause_task(dec->srcpad);
    if (flow == GST_FLOW_EOS) {
        g_mutex_lock(&dec->song_lock);
        GstTagList* last_tags = std::exchange(dec->tags, nullptr);
        g_mutex_unlock(&dec->song_lock);
        if (last_tags != nullptr) {
            gst_pad_push_event(dec->srcpad, gst_event_new_tag(last_tags));
        }
        GstEvent* eos = gst_event_new_eos();
        gst_event_set_seqnum(eos, dec->seqnum);
        gst_pad_push_event(dec->srcpad, eos);
    } else if (flow == GST_FLOW_NOT_LINKED || flow < GST_FLOW_EOS) {
        GST_ELEMENT_FLOW_ERROR(dec, flow);
        gst_pad_push_event(dec->srcpad, gst_event_new_eos());
    }
}

gboolean handle_seek(KvtDec* dec, GstEvent* event) {
    gdouble rate = 1.0;
    GstSeekFlags flags = GST_SEEK_FLAG_NONE;
    Seek seek{};
    gst_event_parse_seek(event, &rate, &seek.format, &flags, &seek.start_type, &seek.start,
                         &seek.stop_type, &seek.stop);
    seek.seqnum = gst_event_get_seqnum(event);
    if (const char* why = refusal(rate, flags, seek)) {
        GST_DEBUG_OBJECT(dec, "seek refused: %s (rate %g, format %s, flags 0x%x)", why, rate,
                         gst_format_get_name(seek.format), static_cast<unsigned>(flags));
        return FALSE;
    }
    // Before the song is open nothing has gone downstream: there is nothing
    // to flush, and the seek waits for the open.
    GST_OBJECT_LOCK(dec);
    const bool ready = published(dec).ready;
    if (!ready) {
        dec->kept_seek = seek;
        dec->seek_kept = TRUE;
    }
    GST_OBJECT_UNLOCK(dec);
    if (!ready) {
        GST_DEBUG_OBJECT(dec, "seek kept: the song is not read yet, it moves there as it opens");
        return TRUE;
    }
    GstEvent* flush_start = gst_event_new_flush_start();
    gst_event_set_seqnum(flush_start, seek.seqnum);
    gst_pad_push_event(dec->srcpad, flush_start);
    gst_pad_pause_task(dec->srcpad);
    GST_PAD_STREAM_LOCK(dec->srcpad);
    const bool moved = move(dec, seek);
    dec->need_segment = TRUE;
    dec->discont = TRUE;
    GstEvent* flush_stop = gst_event_new_flush_stop(TRUE);
    gst_event_set_seqnum(flush_stop, seek.seqnum);
    gst_pad_push_event(dec->srcpad, flush_stop);
    start_task(dec);
    GST_PAD_STREAM_UNLOCK(dec->srcpad);
    return moved;
}

gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK) {
        return gst_pad_event_default(pad, parent, event);
    }
    // The whole file is here already: a seek is ours, never upstream's.
    const gboolean done = handle_seek(kvt_dec_of(parent), event);
    gst_event_unref(event);
    return done;
}

// Before a duration or seeking query is answered: where the song is open,
// its length not yet known and the element not playing, the search is
// finished here (a quarter of a second at the most, a few milliseconds for
// most songs), since a paused task renders nothing more. While playing, the
// task learns it between buffers.
void learn_when_paused(KvtDec* dec) {
    const Published now = published(dec);
    GST_OBJECT_LOCK(dec);
    const bool playing = GST_STATE(dec) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(dec);
    if (!now.ready || now.length != KVT_LENGTH_UNKNOWN || playing) {
        return;
    }
    g_mutex_lock(&dec->song_lock);
    if (dec->song != nullptr) {
        const uint64_t length = kvt_learn_length(dec->song, UINT64_MAX);
        if (length != KVT_LENGTH_UNKNOWN) {
            publish(dec, true, length);
        }
    }
    g_mutex_unlock(&dec->song_lock);
}

gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    KvtDec* dec = kvt_dec_of(parent);
    if (GST_QUERY_TYPE(query) == GST_QUERY_DURATION || GST_QUERY_TYPE(query) == GST_QUERY_SEEKING) {
        learn_when_paused(dec);
    }
    const auto [ready, length] = published(dec);
    const gboolean unknown = !ready || length == UINT64_MAX || length == KVT_LENGTH_UNKNOWN;
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_DURATION: {
        GstFormat format = GST_FORMAT_UNDEFINED;
        gst_query_parse_duration(query, &format, nullptr);
        if (unknown || (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT)) {
            return FALSE;
        }
        const uint64_t value = format == GST_FORMAT_TIME ? time_of(length) : length;
        gst_query_set_duration(query, format, static_cast<gint64>(value));
        return TRUE;
    }
    case GST_QUERY_SEEKING: {
        // Seeks in time and samples are taken also before the song is open
        // (they wait for it); the end is unknown until its length is
        // learned, and none for a song that plays for ever.
        GstFormat format = GST_FORMAT_UNDEFINED;
        gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
        if (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT) {
            gst_query_set_seeking(query, format, FALSE, -1, -1);
            return TRUE;
        }
        const gint64 end =
            unknown ? -1
                    : static_cast<gint64>(format == GST_FORMAT_TIME ? time_of(length) : length);
        gst_query_set_seeking(query, format, TRUE, 0, end);
        return TRUE;
    }
    default:
        return gst_pad_query_default(pad, parent, query);
    }
}

// The task renders from the song: it stops before the pad is deactivated,
// and so before the song is closed.
gboolean src_activate_mode(GstPad* pad, GstObject*, GstPadMode mode, gboolean active) {
    if (mode != GST_PAD_MODE_PUSH) {
        return FALSE;
    }
    return active ? TRUE : gst_pad_stop_task(pad);
}

// A file larger than a song can be is refused as soon as upstream says its
// size, else once that much has come.
bool too_large(KvtDec* dec, GstBuffer* buffer) {
    gint64 size = 0;
    if (dec->data->len == 0 && gst_pad_peer_query_duration(dec->sinkpad, GST_FORMAT_BYTES, &size) &&
        size > static_cast<gint64>(LARGEST_SONG)) {
        return true;
    }
    return gst_buffer_get_size(buffer) > LARGEST_SONG - dec->data->len;
}

GstFlowReturn sink_chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
    KvtDec* dec = kvt_dec_of(parent);
    GstFlowReturn flow = GST_FLOW_OK;
    if (dec->song != nullptr) {
        flow = GST_FLOW_EOS; // the song is playing: nothing more is read
    } else if (too_large(dec, buffer)) {
        GST_ELEMENT_ERROR(dec, STREAM, DECODE,
                          ("%s (2 GiB or more)", kvt_code_text(KVT_ERROR_TOO_LARGE)),
                          ("the file is larger than libkvt opens"));
        flow = GST_FLOW_ERROR;
    } else {
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            g_byte_array_append(dec->data, map.data, static_cast<guint>(map.size));
            gst_buffer_unmap(buffer, &map);
        }
    }
    gst_buffer_unref(buffer);
    return flow;
}

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    KvtDec* dec = kvt_dec_of(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
        // The end of the file, not of the song: the task says when that ends.
        gst_event_unref(event);
        if (dec->song == nullptr) {
            open_song(dec);
        }
        return TRUE;
    case GST_EVENT_CAPS:
    case GST_EVENT_SEGMENT:
    case GST_EVENT_TAG:
        // Of the file's bytes; the source pad says its own.
        gst_event_unref(event);
        return TRUE;
    case GST_EVENT_FLUSH_STOP:
        if (dec->song == nullptr) {
            g_byte_array_set_size(dec->data, 0);
        }
        return gst_pad_event_default(pad, parent, event);
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

// Called when no task renders any more: the pads are deactivated and the
// task stopped, or the element is being finalized.
void close_song(KvtDec* dec) {
    g_mutex_lock(&dec->song_lock);
    GST_OBJECT_LOCK(dec);
    dec->seek_kept = FALSE;
    publish(dec, false, 0);
    GST_OBJECT_UNLOCK(dec);
    kvt_close(dec->song);
    dec->song = nullptr;
    if (dec->tags != nullptr) {
        gst_tag_list_unref(dec->tags);
        dec->tags = nullptr;
    }
    g_mutex_unlock(&dec->song_lock);
    g_byte_array_set_size(dec->data, 0);
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
    const GstStateChangeReturn result =
        GST_ELEMENT_CLASS(kvt_dec_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        // The song may have opened after the source pad's task was stopped
        // (the end of the file came during the change): stop it again.
        KvtDec* dec = kvt_dec_of(element);
        gst_pad_stop_task(dec->srcpad);
        close_song(dec);
    }
    return result;
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* property) {
    KvtDec* dec = kvt_dec_of(object);
    GST_OBJECT_LOCK(dec);
    switch (id) {
    case PROP_LOOPS:
        dec->loops = g_value_get_uint(value);
        break;
    case PROP_FADE_MS:
        dec->fade_ms = g_value_get_uint(value);
        break;
    case PROP_FOREVER:
        dec->forever = g_value_get_boolean(value);
        break;
    case PROP_MUTE: {
        const gchar* list = g_value_get_string(value);
        unsigned muted = 0;
        if (list != nullptr && *list != '\0' && kvt_parse_channels(list, &muted) != KVT_OK) {
            GST_WARNING_OBJECT(dec,
                               "mute takes channels 1 to 6 between commas, such as 2,5; "
                               "got '%s'",
                               list);
            break;
        }
        g_free(dec->mute);
        dec->mute = g_strdup(list != nullptr ? list : "");
        dec->audible = KVT_ALL_CHANNELS & ~muted;
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property);
    }
    GST_OBJECT_UNLOCK(dec);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* property) {
    KvtDec* dec = kvt_dec_of(object);
    GST_OBJECT_LOCK(dec);
    switch (id) {
    case PROP_LOOPS:
        g_value_set_uint(value, dec->loops);
        break;
    case PROP_FADE_MS:
        g_value_set_uint(value, dec->fade_ms);
        break;
    case PROP_FOREVER:
        g_value_set_boolean(value, dec->forever);
        break;
    case PROP_MUTE:
        g_value_set_string(value, dec->mute);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property);
    }
    GST_OBJECT_UNLOCK(dec);
}

void finalize(GObject* object) {
    KvtDec* dec = kvt_dec_of(object);
    close_song(dec);
    g_byte_array_unref(dec->data);
    g_mutex_clear(&dec->song_lock);
    g_free(dec->mute);
    G_OBJECT_CLASS(kvt_dec_parent_class)->finalize(object);
}

void kvt_dec_class_init(KvtDecClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    object_class->set_property = set_property;
    object_class->get_property = get_property;
    object_class->finalize = finalize;
    element_class->change_state = change_state;

    const kvt_settings defaults = kvt_default_settings();
    const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        object_class, PROP_LOOPS,
        g_param_spec_uint("loops", "Loops", "Passes of a looping song's loop before the fade", 1,
                          G_MAXUINT32, defaults.loops, flags));
    g_object_class_install_property(
        object_class, PROP_FADE_MS,
        g_param_spec_uint("fade-ms", "Fade", "Milliseconds of the fade after the last pass", 0,
                          G_MAXUINT32, defaults.fade_ms, flags));
    g_object_class_install_property(
        object_class, PROP_FOREVER,
        g_param_spec_boolean("forever", "Forever", "A looping song plays for ever (no duration)",
                             defaults.forever != 0, flags));
    g_object_class_install_property(
        object_class, PROP_MUTE,
        g_param_spec_string("mute", "Mute",
                            "Channels left out of the mix, such as 2,5 (1 to 6; empty for none); "
                            "they still play, and may change while the song plays",
                            "", flags));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "KVT song decoder", "Codec/Decoder/Audio",
                                          "Renders KVT songs bit-exactly with libkvt",
                                          "KVT player project");
    GST_DEBUG_CATEGORY_INIT(kvtdec_debug, "kvtdec", 0, "KVT song decoder");
}

void kvt_dec_init(KvtDec* dec) {
    const kvt_settings defaults = kvt_default_settings();
    dec->loops = defaults.loops;
    dec->fade_ms = defaults.fade_ms;
    dec->forever = defaults.forever;
    dec->mute = g_strdup("");
    dec->audible = KVT_ALL_CHANNELS;
    dec->data = g_byte_array_new();
    g_mutex_init(&dec->song_lock);

    dec->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(dec->sinkpad, sink_chain);
    gst_pad_set_event_function(dec->sinkpad, sink_event);
    gst_element_add_pad(GST_ELEMENT(dec), dec->sinkpad);

    dec->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_use_fixed_caps(dec->srcpad);
    gst_pad_set_event_function(dec->srcpad, src_event);
    gst_pad_set_query_function(dec->srcpad, src_query);
    gst_pad_set_activatemode_function(dec->srcpad, src_activate_mode);
    gst_element_add_pad(GST_ELEMENT(dec), dec->srcpad);
}

} // namespace

gboolean kvt_gst_register_decoder(GstPlugin* plugin) {
    return gst_element_register(plugin, "kvtdec", GST_RANK_PRIMARY, kvt_dec_get_type());
}
