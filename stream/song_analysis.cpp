// The song analysis. At each tick the sequencer reads the streams, and what
// it reads next depends only on what the streams have set: the tick states,
// with the block-paced state left out (forget_block_state), follow one from
// the other, so the first repetition of one starts a loop that goes on for
// ever. Brent's cycle search finds its length in ticks with two copies of
// the state at a time; two more runs from the start, a loop length apart,
// find where it starts.
#include "stream/song_analysis.h"

#include <algorithm>
#include <cstring>
#include <memory>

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

InstrumentFinder::InstrumentFinder() {
    for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
        select_instrument(kinds_[i], static_cast<uint32_t>(i));
    }
}

int InstrumentFinder::find(const ChannelState& c) const {
    for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
        const ChannelState& k = kinds_[i];
        if (k.render_fn == c.render_fn && k.sample_data == c.sample_data &&
            k.sample_end == c.sample_end && k.pitch_base == c.pitch_base) {
            return i;
        }
    }
    return -1;
}

namespace {

Engine tick_state(const Engine& e) {
    Engine t = e;
    forget_block_state(t);
    return t;
}

// One run of the sequencer from the song's start, on an engine of its own.
// Its state after m calls is moment m.
class Run {
  public:
    Run(const std::vector<uint8_t>& image, bool observe) : observe_(observe) {
        song_start(engine, SongImage{image.data(), image.size()});
        if (observe) {
            tempos.reserve(TEMPO_LIST_LIMIT); // so that no step allocates
        }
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

} // namespace

// The search's own state: the run it follows the song with, the two runs
// that find where a loop starts and the one that counts tempos again, and
// the phase it is in, a routine of its own that takes one sequencer call.
struct TimingSearch::State {
    State(const std::vector<uint8_t>& image, uint64_t blocks, uint64_t events);

    uint64_t calls() const;
    uint64_t work() const;

    void seek_cycle();
    void early_to_first_tick();
    void late_ahead();
    void early_on();
    void late_on();
    void compare_runs();
    void settle();
    void stop(bool ended);
    void decide(uint64_t own);
    void recount();

    const uint64_t limit_moments;
    const uint64_t limit_events;
    Run run;
    Run early;
    Run late;
    Run recounted;
    SongInfo info;
    void (State::*phase)() = &State::seek_cycle; // null once decided
    // The cycle search: the tortoise's tick state and its moment, the
    // round's length (a power of two) and the hare's ticks since the
    // tortoise.
    Engine tortoise{};
    uint64_t tortoise_moment = 0;
    uint64_t power = 1;
    uint64_t length = 0;
    Engine still{};       // the state before, while a song of tempo 0 settles
    uint64_t passed = 0;  // a loop's first pass ends after this moment
    uint64_t horizon = 0; // moments up to here (excluded) are the song's own
};

TimingSearch::State::State(const std::vector<uint8_t>& image, uint64_t blocks, uint64_t events)
    : limit_moments(blocks > LEAD_IN_BLOCKS ? blocks - LEAD_IN_BLOCKS : 1), limit_events(events),
      run(image, true), early(image, false), late(image, false), recounted(image, true) {
    info.channel_words = read_header(image).count;
    info.channels_played = info.channel_words < CHANNEL_COUNT ? info.channel_words : CHANNEL_COUNT;
    info.tempos.reserve(TEMPO_LIST_LIMIT);
}

uint64_t TimingSearch::State::calls() const {
    return run.moment() + early.moment() + late.moment() + recounted.moment();
}

uint64_t TimingSearch::State::work() const {
    return calls() + run.events() + early.events() + late.events() + recounted.events();
}

// Brent's search for the cycle of the tick states: the tortoise waits at
// ticks 1, 2, 4, 8 ..., the hare runs on until it meets the tortoise, a call
// at a time. A round that ends without a meeting, the tortoise at tick P,
// shows that the loop's first pass ends after tick P + 1: either the loop
// starts after tick P or it is longer than P ticks.
void TimingSearch::State::seek_cycle() {
    if (run.ticks() != 0 && run.engine.tempo == 0) {
        still = run.engine;
        phase = &State::settle;
        return;
    }
    if (run.moment() >= limit_moments || run.events() >= limit_events) {
        stop(false);
        return;
    }
    if (!run.step()) {
        stop(true);
        return;
    }
    if (!run.ticked()) {
        return;
    }
    if (run.ticks() == 1) {
        tortoise = tick_state(run.engine);
        tortoise_moment = run.moment();
        return;
    }
    ++length;
    if (tick_state(run.engine) == tortoise) {
        phase = &State::early_to_first_tick;
        return;
    }
    if (power == length) {
        passed = tortoise_moment;
        tortoise = tick_state(run.engine);
        tortoise_moment = run.moment();
        power *= 2;
        length = 0;
    }
}

// The loop is length ticks long: it starts at the first tick whose state
// comes back length ticks later. Two runs from the start, length ticks
// apart, step together until their states are the same; both stay within
// what the cycle search has played. While they differ, the loop starts
// after the early run's tick, and so its first pass ends after the late
// run's.
void TimingSearch::State::early_to_first_tick() {
    if (early.step(), early.ticked()) {
        phase = &State::late_ahead;
    }
}

void TimingSearch::State::late_ahead() {
    if (late.step(), late.ticked() && late.ticks() == length + 1) {
        compare_runs();
    }
}

void TimingSearch::State::early_on() {
    if (early.step(), early.ticked()) {
        phase = &State::late_on;
    }
}

void TimingSearch::State::late_on() {
    if (late.step(), late.ticked()) {
        compare_runs();
    }
}

void TimingSearch::State::compare_runs() {
    if (!(tick_state(early.engine) == tick_state(late.engine))) {
        passed = std::max(passed, late.moment());
        phase = &State::early_on;
        return;
    }
    SongTiming& t = info.timing;
    t.ending = SongEnding::loops;
    t.loop_start_tick = early.ticks();
    t.loop_ticks = length;
    t.loop_start_block = early.moment() + LEAD_IN_BLOCKS;
    t.loop_blocks = late.moment() - early.moment();
    decide(late.moment());
}

// The tempo is 0 and no call ticks again: only running slides move on, each
// towards its end, so the state stands still from the first call that
// changes nothing. From there the song is a loop of one block.
void TimingSearch::State::settle() {
    if (run.moment() >= limit_moments) {
        stop(false);
        return;
    }
    if (!run.step()) {
        stop(true);
        return;
    }
    if (same_state(still, run.engine)) {
        SongTiming& t = info.timing;
        t.ending = SongEnding::loops;
        t.loop_start_tick = run.ticks();
        t.loop_start_block = run.moment() - 1 + LEAD_IN_BLOCKS;
        t.loop_blocks = 1;
        decide(run.moment());
        return;
    }
    passed = std::max(passed, run.moment());
    still = run.engine;
}

// What ends a search but a loop found: the song's end, or the limit.
void TimingSearch::State::stop(bool ended) {
    SongTiming& t = info.timing;
    if (ended) {
        t.ending = SongEnding::ends;
        t.end_blocks = run.moment() + LEAD_IN_BLOCKS;
    } else {
        t.ending = SongEnding::undecided;
        t.examined_blocks = run.moment() + LEAD_IN_BLOCKS;
        t.out_of_events = run.moment() < limit_moments;
    }
    decide(run.moment() + 1);
}

// The search has its answer: moments before `own` are the song's own.
// What the search saw there are the tempos and the instruments heard.
void TimingSearch::State::decide(uint64_t own) {
    horizon = own;
    info.timing.search_events = run.events();
    for (const auto& [moment, value] : run.tempos) {
        if (moment < own) {
            info.tempos.push_back(TempoChange{moment + LEAD_IN_BLOCKS, value});
        }
    }
    info.tempo_count = run.tempo_count;
    for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
        if (run.first_heard[i] != 0 && run.first_heard[i] < own) {
            info.instruments_heard |= 1u << i;
        }
    }
    phase = nullptr;
    if (info.tempos.size() < run.tempos.size()) {
        // A kept change lies past the song's own part, and so do all later ones.
        info.tempo_count = info.tempos.size();
    } else if (info.timing.ending == SongEnding::loops && run.tempo_count > run.tempos.size()) {
        // The loop search ran past the song's own part, and the changes it
        // only counted may lie on either side: they are counted again up to
        // there.
        phase = &State::recount;
    }
}

void TimingSearch::State::recount() {
    if (recounted.moment() + 1 < horizon && recounted.step()) {
        return;
    }
    info.tempo_count = recounted.tempo_count;
    phase = nullptr;
}

TimingSearch::TimingSearch(const std::vector<uint8_t>& image, uint64_t limit_blocks,
                           uint64_t limit_events)
    : state_(std::make_unique<State>(image, limit_blocks, limit_events)) {}

TimingSearch::~TimingSearch() = default;
TimingSearch::TimingSearch(TimingSearch&&) noexcept = default;
TimingSearch& TimingSearch::operator=(TimingSearch&&) noexcept = default;

bool TimingSearch::advance(uint64_t calls, uint64_t work) {
    State& s = *state_;
    const uint64_t first_call = s.calls();
    const uint64_t first_work = s.work();
    while (s.phase != nullptr && (s.calls() - first_call < calls || s.work() - first_work < work)) {
        (s.*s.phase)();
    }
    return s.phase == nullptr;
}

void TimingSearch::finish() {
    State& s = *state_;
    while (s.phase != nullptr) {
        (s.*s.phase)();
    }
}

bool TimingSearch::decided() const {
    return state_->phase == nullptr;
}

const SongInfo& TimingSearch::info() const {
    return state_->info;
}

uint64_t TimingSearch::earliest_loop_end() const {
    return state_->passed + LEAD_IN_BLOCKS;
}

SongTiming time_song(const std::vector<uint8_t>& image, uint64_t limit_blocks,
                     uint64_t limit_events) {
    return analyse_song(image, limit_blocks, limit_events).timing;
}

SongInfo analyse_song(const std::vector<uint8_t>& image, uint64_t limit_blocks,
                      uint64_t limit_events) {
    TimingSearch search(image, limit_blocks, limit_events);
    search.finish();
    return search.info();
}

} // namespace kvt::stream
