// Analyses arbitrary bytes as a song (kvt info) and plays them with the
// engine to check what the analysis says: a song said to end finishes in
// exactly the block it names; one said not to end does not finish within
// the blocks the search examined. A song said to loop does not finish
// within three passes of its loop, and its tick states (what the streams
// have set, while the voices render) at the loop's first tick and at that
// tick one and two passes later are the same, the first two ticks heard
// from the blocks the analysis names. The report stays small whatever the
// song does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/block_sink.h"
#include "engine/engine.h"
#include "stream/stream.h"

namespace {

// The analysis looks up to ANALYSIS_BLOCKS blocks ahead (some 87 s of song,
// enough for the loops of most songs, whose tempo accumulator comes round
// every 13781 calls). The engine renders up to play_blocks of what the
// analysis claims (KVT_FUZZ_BLOCKS overrides it) and runs its sequencer
// alone through the rest.
constexpr uint64_t ANALYSIS_BLOCKS = 30000;
uint64_t play_blocks = 1024;

[[noreturn]] void fail(const char* what, uint64_t block) {
    std::fprintf(stderr, "analysis and engine disagree: %s (block %llu)\n", what,
                 static_cast<unsigned long long>(block));
    std::abort();
}

void count_block(void* context, const int16_t*, uint32_t) {
    ++*static_cast<uint64_t*>(context);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* blocks = std::getenv("KVT_FUZZ_BLOCKS")) {
        const unsigned long n = std::strtoul(blocks, nullptr, 10);
        if (n >= 4 && n <= 1000000) {
            play_blocks = n;
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The song image: the bytes and one zero byte, at its exact size.
    std::vector<uint8_t> image(data, data + size);
    image.push_back(0);
    image.shrink_to_fit();

    const kvt::stream::SongInfo info = kvt::stream::analyse_song(image, ANALYSIS_BLOCKS);
    const kvt::stream::SongTiming& t = info.timing;
    if (info.tempos.size() > kvt::stream::TEMPO_LIST_LIMIT ||
        info.tempo_count < info.tempos.size()) {
        fail("the tempo list is longer than its limit or its count", 0);
    }
    const std::string report = kvt::stream::format_song_info("fuzz.kvt", size, info);
    if (report.size() > 8192) {
        fail("the report is longer than 8 KiB", 0);
    }

    // What the engine must do: finish in block `end` (0: never, within the
    // blocks the analysis looked at).
    uint64_t end = 0;
    uint64_t claimed = 0; // blocks the claim covers
    switch (t.ending) {
    case kvt::stream::SongEnding::ends:
        end = t.end_blocks;
        claimed = t.end_blocks;
        break;
    case kvt::stream::SongEnding::loops:
        // Later passes may take more blocks than the first; the third pass's
        // first tick is looked at if it comes by then.
        claimed = t.loop_start_block + 3 * t.loop_blocks;
        break;
    case kvt::stream::SongEnding::undecided:
        claimed = t.examined_blocks;
        break;
    }
    const uint64_t rendered = claimed < play_blocks ? claimed : play_blocks;

    uint64_t blocks = 0;
    kvt::set_block_consumer(count_block, &blocks);
    kvt::Engine engine{};
    // The loop's first tick, in the first three passes: the tick state
    // after it and the first block that sounds it.
    uint64_t ticks = 0;
    auto first_state = std::make_unique<kvt::Engine>();
    uint64_t first_block = 0;
    auto look_at_tick = [&] {
        ++ticks;
        if (t.ending != kvt::stream::SongEnding::loops || t.loop_ticks == 0 ||
            ticks < t.loop_start_tick || (ticks - t.loop_start_tick) % t.loop_ticks != 0 ||
            (ticks - t.loop_start_tick) / t.loop_ticks > 2) {
            return;
        }
        auto state = std::make_unique<kvt::Engine>(engine);
        kvt::stream::forget_block_state(*state);
        if (ticks == t.loop_start_tick) {
            if (blocks != t.loop_start_block) {
                fail("the loop's first tick is heard from another block", blocks);
            }
            *first_state = *state;
            first_block = blocks;
            return;
        }
        if (!(*state == *first_state)) {
            fail("the streams are not where they were one or two passes before", blocks);
        }
        if (ticks == t.loop_start_tick + t.loop_ticks && blocks - first_block != t.loop_blocks) {
            fail("the loop's first pass takes another number of blocks", blocks);
        }
    };
    // The sequencer ticks when its accumulator, less the tempo, goes below 0.
    auto ticks_now = [&engine] {
        return static_cast<int16_t>(engine.tempo_accumulator - engine.tempo) < 0;
    };
    kvt::engine_start(engine, kvt::SongImage{image.data(), image.size()});
    while (!kvt::engine_is_finished(engine) && blocks < rendered) {
        const bool tick = ticks_now();
        kvt::engine_render_pass(engine);
        if (tick && !kvt::engine_is_finished(engine)) {
            look_at_tick();
        }
    }
    bool finished = kvt::engine_is_finished(engine);
    // Past the played blocks, the engine's sequencer goes on alone, one call
    // for each pass, to the end of the claim: the voices it leaves unrendered
    // are never read by the sequencer.
    while (!finished && blocks < claimed) {
        ++blocks;
        const bool tick = ticks_now();
        finished = kvt::sequencer_tick(engine) == 0;
        if (tick && !finished) {
            look_at_tick();
        }
    }
    kvt::set_block_consumer(nullptr, nullptr);

    if (finished && blocks != end) {
        fail(end == 0 ? "the engine finishes a song said not to end"
                      : "the engine finishes in another block than the analysis says",
             blocks);
    }
    if (!finished && end != 0) {
        fail("the engine plays on where the analysis says the song ends", blocks);
    }
    return 0;
}
