// What a song does over time, found by running the engine's own sequencer
// without rendering: whether and when the song ends, and for a song that
// never ends where its repeating part starts and how long it is; the tempos
// and the instruments heard on the way.
//
// Times count blocks of 128 samples as the engine hands them over, the four
// silent lead-in blocks included: sequencer call m (m = 1, 2, ...) follows
// the (m + 3)th block, and the state it leaves behind is heard from block
// index m + 3 (counted from 0) on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine.h"

namespace kvt::stream {

enum class SongEnding : uint8_t {
    ends,      // the engine reports finished
    loops,     // the streams come back, at a tick, to what they set before
    undecided, // neither happened within the limit
};

struct SongTiming {
    SongEnding ending = SongEnding::undecided;
    // ends: blocks handed over up to and including the render pass whose
    // sequencer call reports the end, the lead-in included.
    uint64_t end_blocks = 0;
    // loops: the loop a listener hears, in ticks (tick k is the kth call
    // that ticks, from 1): from tick loop_start_tick on, every loop_ticks
    // ticks the streams are where they were. loop_start_block is the first
    // block that sounds the loop's first tick, and loop_blocks the length of
    // the first pass in blocks, up to the block of tick loop_start_tick +
    // loop_ticks. The tempo accumulator's phase is not part of the loop, so
    // a later pass may take a block more or less at a constant tempo (more
    // where the tempo changes from fast to slow inside the loop); playing n
    // passes is taken as loop_start_block + n * loop_blocks blocks. A song
    // whose tempo falls to 0 ticks no more: its loop is the exact repeat of
    // its state, in blocks, and loop_ticks is 0.
    uint64_t loop_start_tick = 0;
    uint64_t loop_ticks = 0;
    uint64_t loop_start_block = 0;
    uint64_t loop_blocks = 0;
    // undecided: how many blocks were examined, and whether the search
    // stopped there because it had read its limit of events (else it looked
    // as far as it was asked).
    uint64_t examined_blocks = 0;
    bool out_of_events = false;
    // The stream events the search read before it decided or stopped: its
    // work, which each tick bounds at EVENT_LIMIT a channel.
    uint64_t search_events = 0;

    friend bool operator==(const SongTiming&, const SongTiming&) = default;
};

struct TempoChange {
    uint64_t block; // first block index that ticks at the new tempo
    uint16_t tempo; // the engine's tempo value, 16 x the tempo command's operand

    friend bool operator==(const TempoChange&, const TempoChange&) = default;
};

// The tempo list keeps this many entries; a song may change its tempo on
// every tick, and the rest are only counted.
inline constexpr size_t TEMPO_LIST_LIMIT = 64;

// Which built-in instrument a channel record holds (0 to INSTRUMENT_COUNT -
// 1), from the fields select_instrument sets; -1 for none of them.
class InstrumentFinder {
  public:
    InstrumentFinder();
    int find(const ChannelState& c) const;

  private:
    ChannelState kinds_[INSTRUMENT_COUNT]{};
};

struct SongInfo {
    int channel_words = 0;
    int channels_played = 0;
    SongTiming timing;
    // The tempo after the first tick (the song's own starting tempo), then
    // every change up to the end of the song or of its first loop pass: the
    // first TEMPO_LIST_LIMIT of them, and how many there are in all.
    std::vector<TempoChange> tempos;
    uint64_t tempo_count = 0;
    uint32_t instruments_heard = 0; // bit i: a note started on instrument i

    friend bool operator==(const SongInfo&, const SongInfo&) = default;
};

// How many stream events the search reads before it gives up, however few
// blocks that covers: a song whose channels read thousands of events on
// every tick would otherwise keep it busy for many seconds before the first
// sample (30 minutes of six channels near the per-tick bound read some 4.5
// billion). Real songs read a few events a tick: the busiest known reads some
// 2 million in 4 hours of song. Once a loop is
// found, the runs that find where it starts (and analyse_song's recount of
// the tempo changes) replay at most three times what the search read.
inline constexpr uint64_t SEARCH_EVENT_LIMIT = 80'000'000;

// The search for a song's timing, a step at a time, so that a song can play
// while it is timed: each step runs the sequencer a few calls on, and no
// step allocates. It reads the image, the song file followed by its one
// zero byte, which must outlive it. The search stops after limit_blocks
// blocks or once it has read limit_events events, whichever comes first.
class TimingSearch {
  public:
    TimingSearch(const std::vector<uint8_t>& image, uint64_t limit_blocks,
                 uint64_t limit_events = SEARCH_EVENT_LIMIT);
    ~TimingSearch();
    TimingSearch(TimingSearch&&) noexcept;
    TimingSearch& operator=(TimingSearch&&) noexcept;

    // Runs the search on by at least `calls` sequencer calls and at least
    // `work` units of work (a call or an event read is one), or until it has
    // decided. True once it has.
    bool advance(uint64_t calls, uint64_t work);
    // Runs it to its end: as much work as the limits allow.
    void finish();
    bool decided() const;
    // What the search found, once it has decided: the timing, the tempos and
    // the instruments heard. Before, only the channels are filled in.
    const SongInfo& info() const;
    // Until it has decided: the heard loop's first pass, if the song has one,
    // ends at or after this block (loop_start_block + loop_blocks), so that
    // what comes before is played the same whatever the search finds.
    uint64_t earliest_loop_end() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The whole search at once. Each call runs engines of its own.
SongTiming time_song(const std::vector<uint8_t>& image, uint64_t limit_blocks,
                     uint64_t limit_events = SEARCH_EVENT_LIMIT);
SongInfo analyse_song(const std::vector<uint8_t>& image, uint64_t limit_blocks,
                      uint64_t limit_events = SEARCH_EVENT_LIMIT);

// The analysis compares whole engine states, after putting back to zero in
// both the state that the sequencer never reads again, so that two states
// that go on alike are equal records; every other field, of the channel
// records and of the engine, counts. Left out are:
// - each voice's running state, which only the render pass reads and moves
//   on (it does not run here): its oscillator and vibrato phases, its level
//   and vibrato output, and its phase step and vibrato routine, which a
//   starting note sets. The envelope routine stays: without a render pass it
//   says whether the note was released;
// - the slide routine while no slide runs: a note that starts one stores
//   it anew;
// - the loop-stack words above the top that every push overwrites: all but
//   SECOND_OFFSET, which a loop keeps.
void forget_unread_state(Engine& engine);

// Whether two states of a run go on alike, call by call: equal once both
// have forgotten what the sequencer never reads again.
bool same_state(const Engine& a, const Engine& b);

// The loop search compares, at ticks, what the song's streams have set: the
// state above with the sequencer's own block-paced state put back to zero
// as well, that is the tempo accumulator, a running slide's progress (its
// offset, its routine and the flag that it runs) and the driver's block
// ring and its place. Ticks fall on the same
// stream events whatever these hold, so two tick states equal here go on
// through the same events; the slide's speed and interval, set by the
// stream, count. The envelope routine is kept only as released or not, as a
// render pass moves it on through its stages: so the tick states of an
// engine that renders compare as those of the analysis do.
void forget_block_state(Engine& engine);

} // namespace kvt::stream
