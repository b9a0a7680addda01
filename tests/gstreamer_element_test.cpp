// kvtdec in a pipeline of this process, filesrc ! kvtdec ! appsink: the
// duration and seeking range it answers, seeks that land on the exact
// sample forward and back, in every shape players send them, while playing
// or paused and before the song is read, seeks it refuses with the reason
// it gives, the tags for what the song holds, a file too large for a song,
// which is an error message on the bus, and hostile songs, which end in an
// error message or play, never in a crash or a hang.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gstreamer_fixture.h"

namespace kvt::test {
namespace {

constexpr int64_t RATE = 44100;
constexpr GstClockTime WAIT = 20 * GST_SECOND; // far beyond what any case takes

GstClockTime time_of(uint64_t frame) {
    return gst_util_uint64_scale(frame, GST_SECOND, 44100);
}

// The samples are pulled from an appsink; a pipeline that is only watched
// ends in a fakesink (an appsink holds back the end of the stream until every
// sample is pulled).
constexpr const char* PULLED = "appsink name=sink sync=false";
constexpr const char* WATCHED = "fakesink name=sink";

// filesrc ! kvtdec ! a sink, on a song file, kvtdec's properties given; or,
// for the song "", appsrc ! kvtdec ! a sink, the song's bytes fed by the test.
class Pipeline {
  public:
    explicit Pipeline(const std::string& song, const std::string& properties = "",
                      const char* sink = PULLED) {
        gst_init(nullptr, nullptr);
        const std::string source =
            song.empty() ? "appsrc name=src caps=audio/x-kvt" : "filesrc location=\"" + song + "\"";
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(
            (source + " ! kvtdec name=dec " + properties + " ! " + sink).c_str(), &error);
        if (error != nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        bus_ = gst_element_get_bus(pipeline_);
    }
    ~Pipeline() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(bus_);
        gst_object_unref(sink_);
        gst_object_unref(pipeline_);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    GstElement* element() const { return pipeline_; }

    // The next message of these types, or null after WAIT.
    GstMessage* wait(int types) const {
        return gst_bus_timed_pop_filtered(bus_, WAIT, static_cast<GstMessageType>(types));
    }

    // Goes to a state and waits until it is there; false on an error.
    bool reach(GstState state) const {
        if (gst_element_set_state(pipeline_, state) == GST_STATE_CHANGE_FAILURE) {
            return false;
        }
        GstState now = GST_STATE_VOID_PENDING;
        return gst_element_get_state(pipeline_, &now, nullptr, WAIT) == GST_STATE_CHANGE_SUCCESS &&
               now == state;
    }

    // Seeks, flushing, with these flags besides, and waits until the pipeline
    // has prerolled again.
    bool seek_as(GstSeekFlags flags, GstFormat format, int64_t start, GstSeekType stop_type,
                 int64_t stop) const {
        if (!gst_element_seek(pipeline_, 1.0, format,
                              static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | flags),
                              GST_SEEK_TYPE_SET, start, stop_type, stop)) {
            return false;
        }
        GstState now = GST_STATE_VOID_PENDING;
        return gst_element_get_state(pipeline_, &now, nullptr, WAIT) == GST_STATE_CHANGE_SUCCESS;
    }
    // Seeks (flushing, accurate) to start, and to stop unless it is -1.
    bool seek(GstFormat format, int64_t start, int64_t stop = -1) const {
        return seek_as(GST_SEEK_FLAG_ACCURATE, format, start,
                       stop < 0 ? GST_SEEK_TYPE_NONE : GST_SEEK_TYPE_SET, stop);
    }

    // What the pipeline answers a seeking query in the format: whether it
    // seeks (false when the query is not answered), and the range.
    bool seekable(GstFormat format, int64_t& start, int64_t& end) const {
        GstQuery* query = gst_query_new_seeking(format);
        gboolean seekable = FALSE;
        if (gst_element_query(pipeline_, query)) {
            gst_query_parse_seeking(query, nullptr, &seekable, &start, &end);
        }
        gst_query_unref(query);
        return seekable != 0;
    }

    // The appsrc's bytes, and their end.
    void feed(const std::string& bytes) const {
        GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        gst_app_src_push_buffer(GST_APP_SRC(source),
                                gst_buffer_new_memdup(bytes.data(), bytes.size()));
        gst_object_unref(source);
    }
    void end_of_file() const {
        GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        gst_app_src_end_of_stream(GST_APP_SRC(source));
        gst_object_unref(source);
    }

    // Up to count samples from the sink (fewer at the end of the stream),
    // and the timestamp of the first buffer.
    std::vector<int16_t> pull(size_t count, GstClockTime& first_pts) const {
        std::vector<int16_t> samples;
        first_pts = GST_CLOCK_TIME_NONE;
        while (samples.size() < count) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), WAIT);
            if (sample == nullptr) {
                break; // the end of the stream
            }
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            if (first_pts == GST_CLOCK_TIME_NONE) {
                first_pts = GST_BUFFER_PTS(buffer);
            }
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            const auto* data = reinterpret_cast<const int16_t*>(map.data);
            samples.insert(samples.end(), data, data + map.size / 2);
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
        }
        if (samples.size() > count) {
            samples.resize(count);
        }
        return samples;
    }

    bool query_duration(GstFormat format, int64_t& value) const {
        return gst_element_query_duration(pipeline_, format, &value);
    }

    // Paused with the duration known. kvtdec learns it as it renders: in
    // PAUSED only the first buffer is made, which may not be far enough, so
    // the pipeline plays until kvtdec says the duration changed.
    bool learn_duration() const {
        int64_t value = 0;
        if (query_duration(GST_FORMAT_DEFAULT, value)) {
            return true;
        }
        if (!reach(GST_STATE_PLAYING)) {
            return false;
        }
        GstMessage* message = wait(GST_MESSAGE_DURATION_CHANGED);
        if (message == nullptr) {
            return false;
        }
        gst_message_unref(message);
        return reach(GST_STATE_PAUSED);
    }

  private:
    GstElement* pipeline_ = nullptr;
    GstElement* sink_ = nullptr;
    GstBus* bus_ = nullptr;
};

// A seek's position in the format for a frame: its time, or the frame;
// -1 (none) stays -1.
int64_t position_of(GstFormat format, int64_t frame) {
    return format == GST_FORMAT_TIME && frame >= 0 ? static_cast<int64_t>(time_of(frame)) : frame;
}

using KvtDecTest = GstreamerTest;

// Players take the seeking range for the duration too (gst-play-1.0's
// arrow keys step by a part of it).
TEST_F(KvtDecTest, DurationAndSeekingRangeAreTheRenderedLength) {
    for (const char* name : {"demo", "pixel_parade"}) {
        SCOPED_TRACE(name);
        const size_t length = rendered(song_path(name)).size();
        Pipeline pipeline(song_path(name));
        ASSERT_TRUE(pipeline.reach(GST_STATE_PAUSED));
        ASSERT_TRUE(pipeline.learn_duration());
        int64_t frames = 0;
        int64_t time = 0;
        ASSERT_TRUE(pipeline.query_duration(GST_FORMAT_DEFAULT, frames));
        ASSERT_TRUE(pipeline.query_duration(GST_FORMAT_TIME, time));
        EXPECT_EQ(frames, static_cast<int64_t>(length));
        EXPECT_EQ(time, static_cast<int64_t>(time_of(length)));
        int64_t start = -1;
        int64_t end = 0;
        EXPECT_TRUE(pipeline.seekable(GST_FORMAT_DEFAULT, start, end));
        EXPECT_EQ(start, 0);
        EXPECT_EQ(end, frames);
        EXPECT_TRUE(pipeline.seekable(GST_FORMAT_TIME, start, end));
        EXPECT_EQ(start, 0);
        EXPECT_EQ(end, time);
        EXPECT_FALSE(pipeline.seekable(GST_FORMAT_BYTES, start, end));
    }
}

TEST_F(KvtDecTest, ASongThatPlaysForEverHasNoDurationAndStillSeeks) {
    Pipeline pipeline(song_path("pixel_parade"), "forever=true");
    ASSERT_TRUE(pipeline.reach(GST_STATE_PAUSED));
    int64_t duration = 0;
    EXPECT_FALSE(pipeline.query_duration(GST_FORMAT_TIME, duration));
    int64_t start = -1;
    int64_t end = 0;
    EXPECT_TRUE(pipeline.seekable(GST_FORMAT_TIME, start, end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, -1);

    // Long past the point where the default settings fade out and stop.
    const uint64_t target = 44100ull * 200;
    const std::vector<int16_t> later = rendered(song_path("pixel_parade"), "--seconds 201");
    ASSERT_TRUE(pipeline.seek(GST_FORMAT_DEFAULT, static_cast<int64_t>(target)));
    ASSERT_TRUE(pipeline.reach(GST_STATE_PLAYING));
    GstClockTime pts = 0;
    const std::vector<int16_t> got = pipeline.pull(44100, pts);
    EXPECT_EQ(pts, time_of(target));
    ASSERT_EQ(got.size(), 44100u);
    ASSERT_EQ(later.size(), target + 44100);
    EXPECT_TRUE(
        std::equal(got.begin(), got.end(), later.begin() + static_cast<std::ptrdiff_t>(target)));
}

// A song plays before its length is known: while playing, kvtdec learns
// it between buffers without being asked, and then a duration-changed
// message comes from kvtdec and the queries answer the length.
TEST_F(KvtDecTest, TheDurationIsLearnedAsTheSongPlays) {
    const std::string song = write("tempos.kvt", tempo_changes);
    Pipeline pipeline(song, "", WATCHED);
    ASSERT_NE(gst_element_set_state(pipeline.element(), GST_STATE_PLAYING),
              GST_STATE_CHANGE_FAILURE);
    GstMessage* message = pipeline.wait(GST_MESSAGE_DURATION_CHANGED);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), "dec");
    gst_message_unref(message);
    const int64_t ten_minutes = 600 * RATE;
    int64_t frames = 0;
    int64_t time = 0;
    int64_t start = -1;
    int64_t end = 0;
    ASSERT_TRUE(pipeline.query_duration(GST_FORMAT_DEFAULT, frames));
    ASSERT_TRUE(pipeline.query_duration(GST_FORMAT_TIME, time));
    EXPECT_EQ(frames, ten_minutes);
    EXPECT_EQ(time, 600 * GST_SECOND);
    EXPECT_TRUE(pipeline.seekable(GST_FORMAT_DEFAULT, start, end));
    EXPECT_EQ(end, ten_minutes);
}

// A paused pipeline renders its first buffer only (the task then waits in
// the sink), which does not take these songs' search far enough; a
// duration or seeking query then finishes it, as a discoverer or a paused
// player asks. The first query may be either.
TEST_F(KvtDecTest, APausedPipelineAnswersTheDurationAtOnce) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes; // or the bundled song of that name
        bool seeking_first;
    };
    const Case cases[] = {
        {"pixel_parade", {}, false},
        {"tempo_changes", tempo_changes, true},
        {"heavy_loop", heavy_loop(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string song =
            c.bytes.empty() ? song_path(c.name) : write(std::string(c.name) + ".kvt", c.bytes);
        const auto length = static_cast<int64_t>(rendered(song).size());
        Pipeline pipeline(song, "", WATCHED);
        ASSERT_TRUE(pipeline.reach(GST_STATE_PAUSED));
        int64_t start = -1;
        int64_t end = 0;
        int64_t frames = 0;
        int64_t time = 0;
        if (c.seeking_first) {
            EXPECT_TRUE(pipeline.seekable(GST_FORMAT_DEFAULT, start, end));
            EXPECT_EQ(end, length);
        }
        ASSERT_TRUE(pipeline.query_duration(GST_FORMAT_DEFAULT, frames));
        EXPECT_EQ(frames, length);
        ASSERT_TRUE(pipeline.query_duration(GST_FORMAT_TIME, time));
        EXPECT_EQ(time, static_cast<int64_t>(time_of(static_cast<uint64_t>(length))));
        EXPECT_TRUE(pipeline.seekable(GST_FORMAT_TIME, start, end));
        EXPECT_EQ(end, time);
        // The task takes the length too, once it renders again.
        ASSERT_NE(gst_element_set_state(pipeline.element(), GST_STATE_PLAYING),
                  GST_STATE_CHANGE_FAILURE);
        GstMessage* message = pipeline.wait(GST_MESSAGE_DURATION_CHANGED);
        ASSERT_NE(message, nullptr);
        gst_message_unref(message);
    }
}

// While playing, the search runs on between buffers: the heavy song's
// duration comes within 16 buffers of 4096 frames (rendering alone took
// 47). The message is posted on the task's thread before the next buffer
// is pushed, so the buffers counted when it comes are those before it.
TEST_F(KvtDecTest, AHeavySongsDurationArrivesWithinAFewBuffers) {
    Pipeline pipeline(write("heavy.kvt", heavy_loop()), "", WATCHED);
    struct Count {
        std::atomic<int> buffers{0};
        std::atomic<int> at_message{-1};
    } count;
    GstElement* dec = gst_bin_get_by_name(GST_BIN(pipeline.element()), "dec");
    GstPad* pad = gst_element_get_static_pad(dec, "src");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            static_cast<Count*>(data)->buffers.fetch_add(1);
            return GST_PAD_PROBE_OK;
        },
        &count, nullptr);
    GstBus* bus = gst_element_get_bus(pipeline.element());
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) {
            auto* c = static_cast<Count*>(data);
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DURATION_CHANGED) {
                int none = -1;
                c->at_message.compare_exchange_strong(none, c->buffers.load());
            }
            return GST_BUS_PASS;
        },
        &count, nullptr);
    ASSERT_NE(gst_element_set_state(pipeline.element(), GST_STATE_PLAYING),
              GST_STATE_CHANGE_FAILURE);
    GstMessage* message = pipeline.wait(GST_MESSAGE_DURATION_CHANGED);
    ASSERT_NE(message, nullptr);
    gst_message_unref(message);
    EXPECT_GE(count.at_message.load(), 1);
    EXPECT_LE(count.at_message.load(), 16);
    gst_element_set_state(pipeline.element(), GST_STATE_NULL);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pad);
    gst_object_unref(dec);
}

// At the most loops the property takes, the song outlasts what a clock
// time can say: its length in frames is exact, in time the largest there is.
TEST_F(KvtDecTest, TheLongestSongsDurationIsExactInFramesAndTheLargestTime) {
    Pipeline pipeline(song_path("pixel_parade"), "loops=4294967295");
    ASSERT_TRUE(pipeline.reach(GST_STATE_PAUSED));
    ASSERT_TRUE(pipeline.learn_duration());
    int64_t frames = 0;
    int64_t time = 0;
    ASSERT_TRUE(pipeline.query_duration(GST_FORMAT_DEFAULT, frames));
    ASSERT_TRUE(pipeline.query_duration(GST_FORMAT_TIME, time));
    EXPECT_EQ(frames, 7576184870391764) << "(5818 + 4294967295 * 13781) * 128 + 5 s";
    EXPECT_EQ(time, G_MAXINT64);
}

// A seek farther than the library renders in about a second is refused at
// once, and the song plays on exactly; the end of a song of many loops is
// reached at once.
TEST_F(KvtDecTest, SeeksTooFarAreRefusedAtOnceAndTheEndIsReachedAtOnce) {
    const struct {
        const char* properties;
        GstFormat format;
        int64_t start;
        bool done;
    } cases[] = {
        {"forever=true", GST_FORMAT_DEFAULT, G_MAXINT64, false},
        {"forever=true", GST_FORMAT_TIME, 9000000000000000000, false},
        {"loops=4294967295", GST_FORMAT_TIME, 9000000000000000000, false},
        {"loops=4294967295", GST_FORMAT_DEFAULT, G_MAXINT64, true},
    };
    const std::vector<int16_t> expected = rendered(song_path("pixel_parade"), "--seconds 5");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.properties) + (c.format == GST_FORMAT_TIME ? " by time" : ""));
        Pipeline pipeline(song_path("pixel_parade"), c.properties);
        ASSERT_TRUE(pipeline.reach(GST_STATE_PAUSED));
        const auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
        EXPECT_EQ(gst_element_seek(pipeline.element(), 1.0, c.format, flags, GST_SEEK_TYPE_SET,
                                   c.start, GST_SEEK_TYPE_NONE, -1),
                  c.done);
        ASSERT_TRUE(pipeline.reach(GST_STATE_PLAYING));
        GstClockTime pts = 0;
        const std::vector<int16_t> got = pipeline.pull(44100, pts);
        if (c.done) {
            EXPECT_TRUE(got.empty()) << "at the end";
            continue;
        }
        // Where the element stood: a buffer's start within the first seconds.
        ASSERT_EQ(got.size(), 44100u);
        const uint64_t frame = gst_util_uint64_scale_ceil(pts, 44100, GST_SECOND);
        ASSERT_LE(frame + got.size(), expected.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(),
                               expected.begin() + static_cast<std::ptrdiff_t>(frame)));
    }
}

// After a seek to the frame start: plays and checks what comes up to the
// frame end, or its first 50000 samples: the first timestamp, the samples,
// and that nothing comes past a stop.
void expect_play_from(const Pipeline& pipeline, const std::vector<int16_t>& expected, int64_t start,
                      int64_t end) {
    ASSERT_TRUE(pipeline.reach(GST_STATE_PLAYING));
    const auto wanted = static_cast<size_t>(std::min<int64_t>(end - start, 50000));
    GstClockTime pts = 0;
    // One more than may come: a stop is kept to the sample.
    const std::vector<int16_t> got = pipeline.pull(wanted + 1, pts);
    ASSERT_EQ(got.size(), std::min<size_t>(static_cast<size_t>(end - start), wanted + 1));
    if (!got.empty()) {
        EXPECT_EQ(pts, time_of(static_cast<uint64_t>(start)));
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(wanted),
                               expected.begin() + start));
    }
}

struct SeekCase {
    const char* what;
    GstFormat format;
    bool from_end; // start counts back from the song's end
    int64_t start; // frames
    int64_t stop;  // frames from the start, -1 for none
};

// One pipeline takes the seeks in this order, forward and back.
const SeekCase seek_cases[] = {
    {"ten seconds and 17 samples in, by time", GST_FORMAT_TIME, false, RATE * 10 + 17, -1},
    {"back to a sample inside the first real block", GST_FORMAT_TIME, false, 4 * 128 + 5, -1},
    {"the start", GST_FORMAT_TIME, false, 0, -1},
    {"by frame, across a block's edge", GST_FORMAT_DEFAULT, false, RATE * 30 + 127, -1},
    {"into the fade", GST_FORMAT_TIME, true, 3000, -1},
    {"the last sample", GST_FORMAT_TIME, true, 1, -1},
    {"the end", GST_FORMAT_TIME, true, 0, -1},
    {"a stretch with a stop", GST_FORMAT_TIME, false, RATE * 20 + 1, RATE * 20 + 1001},
    // Two buffers of 4096 and 3 samples more.
    {"a stretch by frame", GST_FORMAT_DEFAULT, false, RATE * 40, RATE * 40 + 8195},
};

TEST_F(KvtDecTest, SeeksLandOnTheExactSample) {
    const std::vector<int16_t> expected = rendered(song_path("pixel_parade"));
    const auto length = static_cast<int64_t>(expected.size());
    Pipeline pipeline(song_path("pixel_parade"));
    ASSERT_TRUE(pipeline.reach(GST_STATE_PAUSED));
    for (const SeekCase& c : seek_cases) {
        SCOPED_TRACE(c.what);
        const int64_t start = c.from_end ? length - c.start : c.start;
        ASSERT_TRUE(
            pipeline.seek(c.format, position_of(c.format, start), position_of(c.format, c.stop)));
        expect_play_from(pipeline, expected, start, c.stop < 0 ? length : c.stop);
        ASSERT_TRUE(pipeline.reach(GST_STATE_PAUSED));
    }
}

// Seeks as players send them: gst-play-1.0 sets the stop to none (SET -1)
// and may ask for a trick mode, others ask for key units or snapping; a
// sample is a key unit here, so each lands on the exact sample all the same.
// One pipeline takes them in this order, some while playing, some paused.
TEST_F(KvtDecTest, SeeksOfEveryShapeLandOnTheExactSample) {
    constexpr int64_t STOP = RATE * 3 + 5099;
    const struct {
        const char* what;
        GstState during;
        GstFormat format;
        GstSeekFlags flags; // besides the flush
        int64_t start;      // frames, -1 the start as a SET of none
        GstSeekType stop_type;
        int64_t stop; // frames, -1 none
        int64_t end;  // where the samples end (a stop kept from before), -1 the song's end
    } cases[] = {
        {"as gst-play sends it: trick mode, a stop of none", GST_STATE_PLAYING, GST_FORMAT_TIME,
         GST_SEEK_FLAG_TRICKMODE, RATE * 12 + 3, GST_SEEK_TYPE_SET, -1, -1},
        {"a stop, accurate", GST_STATE_PAUSED, GST_FORMAT_TIME, GST_SEEK_FLAG_ACCURATE,
         RATE * 3 + 99, GST_SEEK_TYPE_SET, STOP, STOP},
        {"no stop type keeps that stop", GST_STATE_PAUSED, GST_FORMAT_DEFAULT, GST_SEEK_FLAG_NONE,
         RATE * 3 + 1000, GST_SEEK_TYPE_NONE, 0, STOP},
        {"a stop of none ends it, key unit", GST_STATE_PLAYING, GST_FORMAT_TIME,
         GST_SEEK_FLAG_KEY_UNIT, RATE * 3 + 1000, GST_SEEK_TYPE_SET, -1, -1},
        {"key unit, snap before", GST_STATE_PAUSED, GST_FORMAT_TIME,
         static_cast<GstSeekFlags>(GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE),
         RATE * 50 + 7, GST_SEEK_TYPE_SET, -1, -1},
        {"key unit, snap after, by sample", GST_STATE_PLAYING, GST_FORMAT_DEFAULT,
         static_cast<GstSeekFlags>(GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_AFTER),
         RATE * 33 + 64, GST_SEEK_TYPE_SET, -1, -1},
        {"key unit, snap nearest, accurate", GST_STATE_PAUSED, GST_FORMAT_TIME,
         static_cast<GstSeekFlags>(GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_NEAREST |
                                   GST_SEEK_FLAG_ACCURATE),
         RATE * 90 + 1, GST_SEEK_TYPE_SET, -1, -1},
        {"trick mode of key units without audio", GST_STATE_PLAYING, GST_FORMAT_TIME,
         static_cast<GstSeekFlags>(GST_SEEK_FLAG_TRICKMODE_KEY_UNITS |
                                   GST_SEEK_FLAG_TRICKMODE_NO_AUDIO),
         RATE * 20 + 4097, GST_SEEK_TYPE_SET, -1, -1},
        {"a start of none is the start", GST_STATE_PAUSED, GST_FORMAT_TIME, GST_SEEK_FLAG_NONE, -1,
         GST_SEEK_TYPE_SET, -1, -1},
    };
    const std::vector<int16_t> expected = rendered(song_path("pixel_parade"));
    const auto length = static_cast<int64_t>(expected.size());
    Pipeline pipeline(song_path("pixel_parade"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(pipeline.reach(c.during));
        ASSERT_TRUE(pipeline.seek_as(c.flags, c.format, position_of(c.format, c.start), c.stop_type,
                                     position_of(c.format, c.stop)));
        expect_play_from(pipeline, expected, std::max<int64_t>(c.start, 0),
                         c.end < 0 ? length : c.end);
    }
}

// A seek that comes while the file is still being read (a player that
// seeks as soon as it has asked for PAUSED) is kept and carried out as the
// song opens; until then the seeking range has no end.
TEST_F(KvtDecTest, ASeekBeforeTheSongIsReadIsDoneAsItOpens) {
    const struct {
        const char* what;
        GstFormat format;
        int64_t start; // frames
        int64_t stop;  // frames, -1 none
    } cases[] = {
        {"by time", GST_FORMAT_TIME, RATE * 7 + 11, -1},
        {"by sample, with a stop", GST_FORMAT_DEFAULT, RATE * 2 + 200, RATE * 2 + 9000},
    };
    const std::string bytes = read_file(song_path("demo"));
    const std::vector<int16_t> expected = rendered(song_path("demo"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pipeline pipeline("");
        ASSERT_NE(gst_element_set_state(pipeline.element(), GST_STATE_PAUSED),
                  GST_STATE_CHANGE_FAILURE);
        pipeline.feed(bytes.substr(0, bytes.size() / 2));
        int64_t start = -1;
        int64_t end = 0;
        EXPECT_TRUE(pipeline.seekable(c.format, start, end));
        EXPECT_EQ(start, 0);
        EXPECT_EQ(end, -1);
        ASSERT_TRUE(gst_element_seek(pipeline.element(), 1.0, c.format, GST_SEEK_FLAG_FLUSH,
                                     GST_SEEK_TYPE_SET, position_of(c.format, c.start),
                                     GST_SEEK_TYPE_SET, position_of(c.format, c.stop)));
        pipeline.feed(bytes.substr(bytes.size() / 2));
        pipeline.end_of_file();
        expect_play_from(pipeline, expected, c.start,
                         c.stop < 0 ? static_cast<int64_t>(expected.size()) : c.stop);
    }
}

// The lines kvtdec logs at the debug level while this lives, instead of
// GStreamer's own log on standard error. The log functions are called as
// functions, not through the header's macros of the same names, which
// compare a function with a data pointer.
class DebugLines {
  public:
    DebugLines() {
        default_removed_ = (gst_debug_remove_log_function)(gst_debug_log_default) > 0;
        (gst_debug_add_log_function)(log, this, nullptr);
        gst_debug_set_threshold_for_name("kvtdec", GST_LEVEL_DEBUG);
    }
    ~DebugLines() {
        gst_debug_unset_threshold_for_name("kvtdec");
        (gst_debug_remove_log_function)(log);
        if (default_removed_) {
            (gst_debug_add_log_function)(gst_debug_log_default, nullptr, nullptr);
        }
    }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;

    // The lines logged since the last call.
    std::vector<std::string> taken() {
        std::lock_guard guard(lock_);
        return std::exchange(lines_, {});
    }

  private:
    static void log(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*,
                    gint, GObject*, GstDebugMessage* message, gpointer self) {
        if (level == GST_LEVEL_DEBUG &&
            std::string(gst_debug_category_get_name(category)) == "kvtdec") {
            auto* lines = static_cast<DebugLines*>(self);
            std::lock_guard guard(lines->lock_);
            lines->lines_.emplace_back(gst_debug_message_get(message));
        }
    }
    bool default_removed_ = false;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Each refused seek says its one reason in one debug line.
TEST_F(KvtDecTest, SeeksItCannotDoAreRefusedAndPlayGoesOn) {
    const struct {
        const char* what;
        double rate;
        GstFormat format;
        GstSeekFlags flags;
        GstSeekType start_type;
        const char* reason; // what the debug line says
        int64_t start = static_cast<int64_t>(GST_SECOND);
        GstSeekType stop_type = GST_SEEK_TYPE_NONE;
        int64_t stop = -1;
    } cases[] = {
        {"backwards", -1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
         "a rate other than 1"},
        {"faster", 2.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
         "a rate other than 1"},
        {"in bytes", 1.0, GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
         "a format other than time or samples"},
        {"without a flush", 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_NONE, GST_SEEK_TYPE_SET,
         "not flushing"},
        {"from the end", 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_END,
         "a position counted from the end"},
        {"to a stop from the end", 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
         "a position counted from the end", static_cast<int64_t>(GST_SECOND), GST_SEEK_TYPE_END, 0},
        {"a segment seek", 1.0, GST_FORMAT_TIME,
         static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT), GST_SEEK_TYPE_SET,
         "a segment seek"},
        {"before the start, by sample", 1.0, GST_FORMAT_DEFAULT, GST_SEEK_FLAG_FLUSH,
         GST_SEEK_TYPE_SET, "a position before the start", -5},
    };
    const std::vector<int16_t> expected = rendered(song_path("demo"));
    Pipeline pipeline(song_path("demo"));
    ASSERT_TRUE(pipeline.reach(GST_STATE_PAUSED));
    DebugLines debug;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(gst_element_seek(pipeline.element(), c.rate, c.format, c.flags, c.start_type,
                                      c.start, c.stop_type, c.stop));
        const std::vector<std::string> lines = debug.taken();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].find(std::string("seek refused: ") + c.reason), 0u) << lines[0];
    }
    ASSERT_TRUE(pipeline.reach(GST_STATE_PLAYING));
    GstClockTime pts = 0;
    const std::vector<int16_t> got = pipeline.pull(expected.size() + 1, pts);
    EXPECT_EQ(pts, 0u);
    EXPECT_TRUE(got == expected);
}

// The comment tag and the codec of the song's tag message.
// The mute property leaves channels out from the start and changes while
// the song plays: the samples switch from one set to the next at a buffer's
// first frame, soon after the change.
TEST_F(KvtDecTest, MuteChangesWhilePlaying) {
    const std::string song = song_path("pixel_parade");
    const std::vector<int16_t> first = rendered(song, "--mute 3 --seconds 20");
    const std::vector<int16_t> second = rendered(song, "--mute 1,2 --seconds 20");
    ASSERT_NE(first, second);
    // The sink holds one buffer: the task renders little ahead. Whole
    // buffers of 4096 frames are pulled.
    constexpr size_t BUFFER = 4096;
    constexpr size_t BEFORE = 24 * BUFFER;
    Pipeline pipeline(song, "mute=3", "appsink name=sink sync=false max-buffers=1");
    ASSERT_TRUE(pipeline.reach(GST_STATE_PLAYING));
    GstClockTime pts = 0;
    std::vector<int16_t> got = pipeline.pull(BEFORE, pts);
    ASSERT_EQ(got.size(), BEFORE);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), first.begin()));
    GstElement* dec = gst_bin_get_by_name(GST_BIN(pipeline.element()), "dec");
    g_object_set(dec, "mute", "1,2", nullptr);
    gchar* mute = nullptr;
    g_object_get(dec, "mute", &mute, nullptr);
    EXPECT_STREQ(mute, "1,2");
    g_free(mute);
    // A list it cannot read is refused, and the set stays.
    g_object_set(dec, "mute", "7", nullptr);
    g_object_get(dec, "mute", &mute, nullptr);
    EXPECT_STREQ(mute, "1,2");
    g_free(mute);
    gst_object_unref(dec);
    const std::vector<int16_t> rest = pipeline.pull(48 * BUFFER, pts);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), BEFORE + 48 * BUFFER);
    size_t change = BEFORE;
    while (change < got.size() && got[change] == first[change]) {
        ++change;
    }
    change -= change % BUFFER; // the first frame of the buffer where they differ
    constexpr size_t SOON = BEFORE + 8 * BUFFER;
    EXPECT_TRUE(std::equal(got.begin() + SOON, got.end(), second.begin() + SOON))
        << "the change comes soon";
    EXPECT_TRUE(
        std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(change), first.begin()));
    EXPECT_TRUE(std::equal(got.begin() + static_cast<std::ptrdiff_t>(change), got.end(),
                           second.begin() + static_cast<std::ptrdiff_t>(change)));
}

std::string comment_of(Pipeline& pipeline, std::string& codec) {
    std::string comment;
    while (GstMessage* message =
               pipeline.wait(GST_MESSAGE_TAG | GST_MESSAGE_EOS | GST_MESSAGE_ERROR)) {
        const GstMessageType type = GST_MESSAGE_TYPE(message);
        if (type == GST_MESSAGE_TAG) {
            GstTagList* tags = nullptr;
            gst_message_parse_tag(message, &tags);
            gchar* text = nullptr;
            if (gst_tag_list_get_string(tags, GST_TAG_COMMENT, &text)) {
                comment = text;
                g_free(text);
            }
            if (gst_tag_list_get_string(tags, GST_TAG_AUDIO_CODEC, &text)) {
                codec = text;
                g_free(text);
            }
            gst_tag_list_unref(tags);
        }
        gst_message_unref(message);
        if (type != GST_MESSAGE_TAG) {
            break;
        }
    }
    return comment;
}

TEST_F(KvtDecTest, TagsSayWhatTheSongHolds) {
    const struct {
        const char* song;
        const char* comment;
    } cases[] = {
        {"demo", "6 channels; instruments: sampled-square, sampled-triangle, kick, snare, "
                 "closed-hihat, open-hihat, clap, piano, bass-pluck; ends after 1:05.132"},
        {"pixel_parade", "6 channels; instruments: square, saw, triangle, sampled-square, "
                         "sampled-saw, kick, snare, closed-hihat; loops from 0:16.887 every "
                         "0:39.999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.song);
        Pipeline pipeline(song_path(c.song), "", WATCHED);
        ASSERT_TRUE(pipeline.reach(GST_STATE_PLAYING));
        std::string codec;
        EXPECT_EQ(comment_of(pipeline, codec), c.comment);
        EXPECT_EQ(codec, "KVT song");
    }
}

// What a pipeline ends in: an error from kvtdec (its text), or the end of
// the stream (""); "none" when neither came in time.
std::string ending_of(Pipeline& pipeline, std::string& source) {
    if (gst_element_set_state(pipeline.element(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return "the state change failed";
    }
    GstMessage* message = pipeline.wait(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    if (message == nullptr) {
        return "none";
    }
    std::string text;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        text = error->message;
        source = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
        g_error_free(error);
    }
    gst_message_unref(message);
    return text;
}

TEST_F(KvtDecTest, AFileTooLargeForASongIsAnErrorOnTheBus) {
    // Sparse: 2 GiB that take no room and are refused before they are read.
    const std::string song = write("large.kvt", {0x01, 0x09, 0x00, 0x00, 0x00});
    std::filesystem::resize_file(song, uint64_t{1} << 31);
    Pipeline pipeline(song, "", WATCHED);
    std::string source;
    EXPECT_EQ(ending_of(pipeline, source), "too large for a song (2 GiB or more)");
    EXPECT_EQ(source, "dec");
}

TEST_F(KvtDecTest, HostileSongsEndInAnErrorOrPlay) {
    std::vector<std::string> songs;
    for (const auto& entry :
         std::filesystem::directory_iterator(KVT_TEST_SOURCE_DIR "/fuzz/regressions")) {
        if (entry.path().extension() == ".kvt") {
            songs.push_back(entry.path());
        }
    }
    ASSERT_FALSE(songs.empty());
    // An empty file, a header cut short, streams and the phrase table far
    // past the end of the file, a stream inside the header, and a channel
    // count past the six played.
    songs.push_back(write("empty.kvt", {}));
    songs.push_back(write("header-cut-short.kvt", {0x03, 0x10, 0x00}));
    songs.push_back(
        write("past-the-end.kvt", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}));
    songs.push_back(write("inside-header.kvt", {0x01, 0x01, 0x00, 0x00, 0x00, 0xE2, 0x01, 0x00}));
    songs.push_back(write("many-channels.kvt", std::vector<uint8_t>(600, 0x40)));
    for (const std::string& song : songs) {
        SCOPED_TRACE(song);
        Pipeline pipeline(song, "", WATCHED);
        std::string source;
        const std::string text = ending_of(pipeline, source);
        EXPECT_NE(text, "none");
        if (!text.empty()) {
            EXPECT_EQ(source, "dec") << text;
        }
    }
}

} // namespace
} // namespace kvt::test
