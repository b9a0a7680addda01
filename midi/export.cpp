// The export of a song as a MIDI file: the song's own sequencer is run, call
// by call, and what it does to the channel records is written down as notes
// (a channel that reads its stream on a tick and comes back sounding has
// started a note; one that stops sounding has released it), tempo changes,
// programs and controllers. A song tick is a tick of the MIDI file.
#include <algorithm>

#include "midi/general_midi.h"
#include "midi/midi.h"
#include "stream/stream.h"

namespace kvt::midi {

namespace {

// The MIDI note of the pitch a note set: its note, transpose and detune,
// rounded to the nearest semitone.
int midi_note(const ChannelState& c) {
    const int32_t value = c.pitch - c.pitch_base;
    return std::clamp((value + 128) >> 8, 0, 127);
}

// Sequencer calls the export makes at most: at the slowest tempo that
// ticks, a tick takes 862 calls.
constexpr uint64_t MOST_CALLS = 200'000'000;

} // namespace

PlayedSong play_song_notes(const std::vector<uint8_t>& image, const ExportOptions& options) {
    PlayedSong song;
    // How long render plays the song: to its end, or its intro and its
    // loop's passes.
    const stream::SongTiming timing = stream::time_song(image, stream::TIMING_SEARCH_BLOCKS);
    uint64_t last_tick = MAX_EXPORT_TICKS;
    // A song whose end or loop was not found plays as far as it was looked at.
    const uint64_t last_call =
        timing.ending == stream::SongEnding::undecided ? timing.examined_blocks : MOST_CALLS;
    if (timing.ending == stream::SongEnding::loops && timing.loop_ticks != 0) {
        last_tick =
            std::min(last_tick, timing.loop_start_tick - 1 +
                                    static_cast<uint64_t>(options.loops) * timing.loop_ticks);
    }

    Engine engine{};
    song_start(engine, SongImage{image.data(), image.size()});
    const stream::InstrumentFinder finder;
    int open[CHANNEL_COUNT];
    std::fill(std::begin(open), std::end(open), -1);
    auto close = [&](int ch, uint64_t tick) {
        if (open[ch] >= 0) {
            song.notes[static_cast<size_t>(open[ch])].end = tick;
            open[ch] = -1;
        }
    };
    uint64_t tick = 0;
    uint16_t tempo = 0;
    bool playing = true;
    for (uint64_t call = 0; playing && tick < last_tick && call < last_call; ++call) {
        if (engine.tempo == 0) {
            break; // no tick comes again
        }
        const bool ticks = static_cast<int16_t>(engine.tempo_accumulator - engine.tempo) < 0;
        ChannelState before[CHANNEL_COUNT];
        std::copy(std::begin(engine.channels), std::end(engine.channels), before);
        sequencer_tick(engine);
        if (!ticks) {
            continue;
        }
        if (engine.tempo != tempo) {
            tempo = engine.tempo;
            song.tempos.push_back(TempoPoint{tick, tempo});
        }
        for (int ch = 0; ch < CHANNEL_COUNT; ++ch) {
            ChannelState& now = engine.channels[ch];
            const ChannelState& was = before[ch];
            // voice_trigger marks a voice sounding in its phase step, which
            // only the render pass (not run here) sets for real.
            const bool triggered = now.phase_step != 0;
            now.phase_step = 0;
            const bool read = was.state != STATE_FINISHED && was.tick_counter == 1;
            if (!read) {
                if (was.state == STATE_SOUNDING && now.state != STATE_SOUNDING) {
                    close(ch, tick); // released at its gate
                }
                continue;
            }
            const bool retuned = !triggered && now.state == STATE_SOUNDING && open[ch] >= 0;
            if (retuned && song.notes[static_cast<size_t>(open[ch])].note == midi_note(now)) {
                continue; // a held note goes on
            }
            close(ch, tick);
            if (now.state == STATE_SOUNDING) {
                PlayedNote n;
                n.channel = ch;
                n.start = tick;
                n.end = tick;
                n.note = midi_note(now);
                n.instrument = std::max(0, finder.find(now));
                n.volume = (now.volume_level - 33792) / 192;
                n.expression = now.expression_level / 192 + 127;
                open[ch] = static_cast<int>(song.notes.size());
                song.notes.push_back(n);
            }
        }
        // The song ends on the tick its last channel reads its end.
        playing = std::any_of(std::begin(engine.channels), std::end(engine.channels),
                              [](const ChannelState& c) { return c.state != STATE_FINISHED; });
        tick += playing ? 1 : 0;
    }
    for (int ch = 0; ch < CHANNEL_COUNT; ++ch) {
        close(ch, tick);
    }
    song.ticks = tick;
    return song;
}

namespace {

Event channel_event(uint64_t tick, int status, int channel, int a, int b = 0) {
    return Event{tick,
                 static_cast<uint8_t>(status | channel),
                 static_cast<uint8_t>(a),
                 static_cast<uint8_t>(b),
                 {}};
}

Event text_event(uint64_t tick, uint8_t type, const std::string& text) {
    return Event{tick, META, type, 0, std::vector<uint8_t>(text.begin(), text.end())};
}

// At one tick: the ends of notes first, then programs and controllers, then
// the starts.
int order(const Event& e) {
    const int kind = e.status >> 4;
    return kind == 0x8 ? 0 : kind == 0x9 ? 2 : 1;
}

} // namespace

ExportResult export_midi(const std::vector<uint8_t>& image, const ExportOptions& options) {
    ExportResult r;
    const PlayedSong song = play_song_notes(image, options);
    if (song.notes.empty()) {
        r.error = "plays no notes";
        return r;
    }
    constexpr int64_t TPQ = 24;
    MidiFile file;
    file.ticks_per_quarter = static_cast<int>(TPQ);
    Track conductor;
    conductor.events.push_back(text_event(0, META_TRACK_NAME, "tempo"));
    for (const TempoPoint& t : song.tempos) {
        // A tick lasts 27562 / (11025 x) seconds at tempo command x.
        const int64_t x = t.tempo / 16;
        const int64_t per_quarter = (TPQ * 2 * 27562 * 1'000'000 + 11025 * x) / (x * 2 * 11025);
        const auto q = static_cast<uint32_t>(std::min<int64_t>(per_quarter, 0xFFFFFF));
        conductor.events.push_back(Event{t.tick,
                                         META,
                                         META_TEMPO,
                                         0,
                                         {static_cast<uint8_t>(q >> 16),
                                          static_cast<uint8_t>(q >> 8), static_cast<uint8_t>(q)}});
    }
    file.tracks.push_back(std::move(conductor));

    for (int ch = 0; ch < CHANNEL_COUNT; ++ch) {
        Track track;
        int program = -1;
        int volume[16];
        int expression[16];
        std::fill(std::begin(volume), std::end(volume), -1);
        std::fill(std::begin(expression), std::end(expression), -1);
        for (const PlayedNote& n : song.notes) {
            if (n.channel != ch) {
                continue;
            }
            const int drum_key = general_midi_drum_key(n.instrument, n.note);
            const int midi_channel = drum_key >= 0 ? 9 : ch;
            if (drum_key < 0 && general_midi_program(n.instrument) != program) {
                program = general_midi_program(n.instrument);
                track.events.push_back(channel_event(n.start, 0xC0, ch, program));
            }
            const int cc7 = controller_value(n.volume - 110);
            const int cc11 = controller_value(n.expression - 127);
            if (cc7 != volume[midi_channel]) {
                track.events.push_back(channel_event(n.start, 0xB0, midi_channel, 7, cc7));
                volume[midi_channel] = cc7;
            }
            if (cc11 != expression[midi_channel]) {
                track.events.push_back(channel_event(n.start, 0xB0, midi_channel, 11, cc11));
                expression[midi_channel] = cc11;
            }
            const int key = drum_key >= 0 ? drum_key : n.note;
            track.events.push_back(channel_event(n.start, 0x90, midi_channel, key, 100));
            track.events.push_back(
                channel_event(std::max(n.end, n.start + 1), 0x80, midi_channel, key, 0));
        }
        if (track.events.empty()) {
            continue;
        }
        std::stable_sort(track.events.begin(), track.events.end(),
                         [](const Event& a, const Event& b) {
                             return a.tick != b.tick ? a.tick < b.tick : order(a) < order(b);
                         });
        track.events.insert(track.events.begin(),
                            text_event(0, META_TRACK_NAME, "channel " + std::to_string(ch + 1)));
        file.tracks.push_back(std::move(track));
    }
    r.midi = write_midi(file);
    r.ok = true;
    return r;
}

} // namespace kvt::midi
