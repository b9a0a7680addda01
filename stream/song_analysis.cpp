// The song analysis. At each tick the sequencer reads the streams, and what
// it reads next depends only on what the streams have set: the tick states,
// with the block-paced state left out (forget_block_state), follow one from
// the other, so the first repetition of one starts a loop that goes on for
// ever. Brent's cycle search finds its length in ticks with two copies of
// the state at a time; two more runs from the start, a loop length apart,
// find where it starts.
#include "stream/song_analysis.h"

#include <cstring>

#include "engine/engine.h"
#include "synth/synth.h"

namespace kvt::stream {

void forget_unread_state(Engine& e) {
    for (ChannelState& c : e.channels) {
        c.phase = 0;
        c.phase_step = 0;
        c.env_level = 0;
        c.vibrato_offset = 0;
        c.lfo_phase = 0;
        c.lfo_depth = 0;
        c.lfo_fn = nullptr;
        if ((c.play_flags & PLAY_PORTA_RUNNING) == 0) {
            c.tick_fn = nullptr;
        }
        for (int i = c.stack_depth; i + LOOP_ENTRY_WORDS <= LOOP_STACK_WORDS;
             i += LOOP_ENTRY_WORDS) {
            c.loop_stack[i + REPEAT_COUNT] = 0;
            c.loop_stack[i + FIRST_OFFSET] = 0;
        }
    }
}

void forget_block_state(Engine& e) {
    forget_unread_state(e);
    e.tempo_accumulator = 0;
    std::memset(e.block_ring, 0, sizeof e.block_ring);
    e.ring_current = 0;
    e.ring_target = 0;
    for (ChannelState& c : e.channels) {
        c.porta_offset = 0;
        c.play_flags &= static_cast<uint8_t>(~PLAY_PORTA_RUNNING);
        c.tick_fn = nullptr;
        if (c.envelope_fn != env_release) {
            c.envelope_fn = env_attack;
        }
    }
}

bool same_state(const Engine& a, const Engine& b) {
    Engine x = a;
    Engine y = b;
    forget_unread_state(x);
    forget_unread_state(y);
    return x == y;
}

namespace {

Engine tick_state(const Engine& e) {
    Engine t = e;
    forget_block_state(t);
    return t;
}

// Which instrument a record holds, from the fields select_instrument sets.
class InstrumentFinder {
  public:
    InstrumentFinder() {
        for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
            ChannelState scratch{};
            select_instrument(scratch, static_cast<uint32_t>(i));
            kinds_[i] = scratch;
        }
    }
    int find(const ChannelState& c) const {
        for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
            const ChannelState& k = kinds_[i];
            if (k.render_fn == c.render_fn && k.sample_data == c.sample_data &&
                k.sample_end == c.sample_end && k.pitch_base == c.pitch_base) {
                return i;
            }
        }
        return -1;
    }

  private:
    ChannelState kinds_[INSTRUMENT_COUNT];
};

// One run of the sequencer from the song's start, on an engine of its own.
// Its state after m calls is moment m.
class Run {
  public:
    Run(const std::vector<uint8_t>& image, bool observe) : observe_(observe) {
        song_start(engine, SongImage{image.data(), image.size()});
    }

    // One sequencer call; false once the engine reports finished.
    bool step() {
        ++moment_;
        // The sequencer ticks when its accumulator, less the tempo, goes
        // below 0; nothing it does before changes the tempo.
        ticked_ = static_cast<int16_t>(engine.tempo_accumulator - engine.tempo) < 0;
        ticks_ += ticked_ ? 1 : 0;
        const bool playing = sequencer_tick(engine, events_) != 0;
        if (observe_) {
            look();
        }
        return playing;
    }

    uint64_t moment() const { return moment_; }
    bool ticked() const { return ticked_; }
    uint64_t ticks() const { return ticks_; }
    uint64_t events() const { return events_; }

    Engine engine{};
    // The tempo after the first call and every change after it: the first
    // TEMPO_LIST_LIMIT as (moment, tempo after it), and how many in all.
    std::vector<std::pair<uint64_t, uint16_t>> tempos;
    uint64_t tempo_count = 0;
    uint64_t first_heard[INSTRUMENT_COUNT] = {}; // moment, 0 for never

  private:
    void look() {
        if (tempo_count == 0 || last_tempo_ != engine.tempo) {
            last_tempo_ = engine.tempo;
            ++tempo_count;
            if (tempos.size() < TEMPO_LIST_LIMIT) {
                tempos.emplace_back(moment_, engine.tempo);
            }
        }
        for (ChannelState& c : engine.channels) {
            // A note that starts a voice makes its phase step non-zero. The
            // sequencer never reads the step (only the render pass does, and
            // sets it anew), so it goes back to 0 here to show the next start.
            if (c.phase_step != 0) {
                const int i = finder_.find(c);
                if (i >= 0 && first_heard[i] == 0) {
                    first_heard[i] = moment_;
                }
                c.phase_step = 0;
            }
        }
    }

    bool observe_;
    uint64_t moment_ = 0;
    bool ticked_ = false;
    uint64_t ticks_ = 0;
    uint64_t events_ = 0; // read by the sequencer calls so far
    uint16_t last_tempo_ = 0;
    InstrumentFinder finder_;
};

constexpr uint64_t LEAD_IN_BLOCKS = 3; // blocks before the one that follows call 1

// Where a search stops: after this many moments, or once its calls have
// read this many events.
struct Limit {
    uint64_t moments;
    uint64_t events;
};

constexpr Limit NO_LIMIT{UINT64_MAX, UINT64_MAX};

struct Search {
    SongTiming timing;
    uint64_t horizon = 0; // moments up to here (excluded) are the song's own
};

enum class Step : uint8_t {
    tick,  // a call ticked
    ended, // the engine reported finished
    limit, // the search looked far enough
    still, // the tempo is 0: no call ticks again
};

// Runs calls up to and including the next that ticks.
Step next_tick(Run& run, const Limit& limit) {
    if (run.ticks() != 0 && run.engine.tempo == 0) {
        return Step::still;
    }
    do {
        if (run.moment() >= limit.moments || run.events() >= limit.events) {
            return Step::limit;
        }
        if (!run.step()) {
            return Step::ended;
        }
    } while (!run.ticked());
    return Step::tick;
}

// What ends a search but a loop found: the song's end, or the limit.
Search stopped(const Run& run, Step step, const Limit& limit) {
    Search s;
    s.horizon = run.moment() + 1;
    if (step == Step::ended) {
        s.timing.ending = SongEnding::ends;
        s.timing.end_blocks = run.moment() + LEAD_IN_BLOCKS;
    } else {
        s.timing.ending = SongEnding::undecided;
        s.timing.examined_blocks = run.moment() + LEAD_IN_BLOCKS;
        s.timing.out_of_events = run.moment() < limit.moments;
    }
    return s;
}

// The tempo is 0 and no call ticks again: only running slides move on, each
// towards its end, so the state stands still from the first call that
// changes nothing. From there the song is a loop of one block.
Search settle(Run& run, const Limit& limit) {
    Engine before = run.engine;
    while (run.moment() < limit.moments) {
        if (!run.step()) {
            return stopped(run, Step::ended, limit);
        }
        if (same_state(before, run.engine)) {
            Search s;
            s.timing.ending = SongEnding::loops;
            s.timing.loop_start_tick = run.ticks();
            s.timing.loop_start_block = run.moment() - 1 + LEAD_IN_BLOCKS;
            s.timing.loop_blocks = 1;
            s.horizon = run.moment();
            return s;
        }
        before = run.engine;
    }
    return stopped(run, Step::limit, limit);
}

struct Cycle {
    Step step;      // tick: the cycle was found; else what ended the search first
    uint64_t ticks; // its length
};

// Brent's search for the cycle of the tick states: the tortoise waits at
// powers of two, the hare runs on until it meets the tortoise.
Cycle find_cycle(Run& run, const Limit& limit) {
    Step step = next_tick(run, limit);
    if (step != Step::tick) {
        return {step, 0};
    }
    Engine tortoise = tick_state(run.engine);
    uint64_t power = 1;
    uint64_t length = 1;
    if (step = next_tick(run, limit); step != Step::tick) {
        return {step, 0};
    }
    while (!(tick_state(run.engine) == tortoise)) {
        if (power == length) {
            tortoise = tick_state(run.engine);
            power *= 2;
            length = 0;
        }
        if (step = next_tick(run, limit); step != Step::tick) {
            return {step, 0};
        }
        ++length;
    }
    return {Step::tick, length};
}

// The loop is `length` ticks long: it starts at the first tick whose state
// comes back `length` ticks later. Two runs `length` ticks apart step
// together until their states are the same; both stay within what the
// cycle search has played.
Search find_loop_start(const std::vector<uint8_t>& image, uint64_t length) {
    Run early(image, false);
    Run late(image, false);
    next_tick(early, NO_LIMIT);
    for (uint64_t i = 0; i <= length; ++i) {
        next_tick(late, NO_LIMIT);
    }
    while (!(tick_state(early.engine) == tick_state(late.engine))) {
        next_tick(early, NO_LIMIT);
        next_tick(late, NO_LIMIT);
    }
    Search s;
    s.timing.ending = SongEnding::loops;
    s.timing.loop_start_tick = early.ticks();
    s.timing.loop_ticks = length;
    s.timing.loop_start_block = early.moment() + LEAD_IN_BLOCKS;
    s.timing.loop_blocks = late.moment() - early.moment();
    s.horizon = late.moment();
    return s;
}

// The search on a run from the song's start: the cycle of its tick states
// and where the loop starts, the still state of a song whose tempo falls to
// 0, or the song's end or the limit, whichever comes first.
Search search(const std::vector<uint8_t>& image, uint64_t limit_blocks, uint64_t limit_events,
              Run& run) {
    const Limit limit{limit_blocks > LEAD_IN_BLOCKS ? limit_blocks - LEAD_IN_BLOCKS : 1,
                      limit_events};
    const Cycle cycle = find_cycle(run, limit);
    Search s;
    switch (cycle.step) {
    case Step::tick:
        s = find_loop_start(image, cycle.ticks);
        break;
    case Step::still:
        s = settle(run, limit);
        break;
    case Step::ended:
    case Step::limit:
        s = stopped(run, cycle.step, limit);
        break;
    }
    s.timing.search_events = run.events();
    return s;
}

} // namespace

SongTiming time_song(const std::vector<uint8_t>& image, uint64_t limit_blocks,
                     uint64_t limit_events) {
    Run run(image, false);
    return search(image, limit_blocks, limit_events, run).timing;
}

SongInfo analyse_song(const std::vector<uint8_t>& image, uint64_t limit_blocks,
                      uint64_t limit_events) {
    SongInfo info;
    info.channel_words = read_header(image).count;
    info.channels_played = info.channel_words < CHANNEL_COUNT ? info.channel_words : CHANNEL_COUNT;

    Run run(image, true);
    const Search s = search(image, limit_blocks, limit_events, run);
    info.timing = s.timing;
    for (const auto& [moment, value] : run.tempos) {
        if (moment < s.horizon) {
            info.tempos.push_back(TempoChange{moment + LEAD_IN_BLOCKS, value});
        }
    }
    info.tempo_count = run.tempo_count;
    if (info.tempos.size() < run.tempos.size()) {
        // A kept change lies past the song's own part, and so do all later ones.
        info.tempo_count = info.tempos.size();
    } else if (s.timing.ending == SongEnding::loops && run.tempo_count > run.tempos.size()) {
        // The loop search ran past the song's own part, and the changes it
        // only counted may lie on either side: count them again up to there.
        Run recount(image, true);
        while (recount.moment() + 1 < s.horizon && recount.step()) {
        }
        info.tempo_count = recount.tempo_count;
    }
    for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
        if (run.first_heard[i] != 0 && run.first_heard[i] < s.horizon) {
            info.instruments_heard |= 1u << i;
        }
    }
    return info;
}

} // namespace kvt::stream
