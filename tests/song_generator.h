// A deterministic generator of random well-formed songs, built byte by byte
// without the assembler: channel streams with notes, lengths, every command
// with operands in range, inline loops with breaks, repeat calls, phrase
// calls, jumps back, unreachable filler, and the phrase table at a random
// place.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kvt::testing {

// Writes each song into one byte buffer, whose indexes serve as the song's addresses. song() lays
// down a header of zero words, then sections, phrases and channel streams, and notes which words
// need which address; these are filled in once everything has its place. events() produces the
// body of each stream, calling itself for nested loops. All choices come from one random engine in
// a fixed order, so adding, removing or moving a draw changes what a given seed yields, and a
// second song() call continues the sequence with a different song.
class SongGenerator {
  public:
    explicit SongGenerator(uint32_t seed) : rng_(seed) {}

    std::vector<uint8_t> song() {
        out_.clear();
        patches_.clear();
        const bool prefix = chance(4);
        const int count = pick(1, 9);
        const int phrases = chance(2) ? pick(1, 6) : 0;
        const int sections = pick(0, 3);
        if (prefix) {
            out_.push_back(0);
        }
        out_.push_back(static_cast<uint8_t>(count));
        const size_t channel_words = out_.size();
        for (int k = 0; k < count + 3; ++k) {
            word(0);
        }
        // The channel words come first, then the phrase table word and two more. With count 2 and
        // no prefix, the channel words lie at 1 and 3, the table word at 5 and the others at 7 and
        // 9; a prefix shifts all of them by one.
        const size_t table_word = channel_words + 2 * static_cast<size_t>(count);
        patch(table_word + 2, static_cast<uint32_t>(pick(0, 65535)));
        patch(table_word + 4, static_cast<uint32_t>(pick(0, 65535)));

        // Sections that repeat calls play, and phrases.
        for (int s = 0; s < sections; ++s) {
            filler();
            section_starts_.push_back(pos());
            // Passing false keeps repeat calls and phrase calls out of a section, so a section can
            // never call itself or another one.
            events(pick(1, 12), false, 0);
            out_.push_back(0x00);
        }
        std::vector<uint32_t> phrase_starts;
        const bool table_early = chance(2);
        size_t table_at = 0;
        // Runs at most once per song, before the phrases or after the channels. The entries stay
        // zero here because an early table precedes the phrases it points to.
        auto place_table = [&] {
            filler();
            table_at = pos();
            patch(table_word, static_cast<uint32_t>(table_at));
            for (int n = 0; n < phrases; ++n) {
                word(0);
            }
        };
        if (table_early && phrases > 0) {
            place_table();
        }
        for (int n = 0; n < phrases; ++n) {
            filler();
            phrase_starts.push_back(pos());
            if (chance(2)) {
                // Notes through the note command, which plays in phrase mode.
                for (int i = pick(1, 5); i > 0; --i) {
                    length();
                    out_.push_back(0xEC);
                    out_.push_back(static_cast<uint8_t>(pick(0, 255)));
                }
            } else {
                // Phrases are called in a mode where bytes from 0x80 select phrases, so the mode
                // is set to 0 for the notes that events() writes, and back to 1 before the phrase
                // ends.
                mode(0);
                events(pick(1, 10), false, 0);
                mode(1);
            }
            out_.push_back(0x00);
        }
        phrase_count_ = phrases;
        // Channel streams, some sharing one.
        uint32_t previous = 0;
        for (int k = 0; k < count; ++k) {
            // The first channel always gets its own stream, since previous holds no stream address
            // before that.
            if (k > 0 && chance(6)) {
                patch(channel_words + 2 * static_cast<size_t>(k), previous);
                continue;
            }
            filler();
            previous = pos();
            patch(channel_words + 2 * static_cast<size_t>(k), previous);
            stream_labels_.clear();
            // The start of the stream is always a label, so the jump below has a target even if
            // events() adds none. Clearing the list first keeps jumps inside their own stream.
            stream_labels_.push_back(previous);
            events(pick(1, 40), true, 0);
            if (chance(3)) {
                out_.push_back(0xE2);
                word(stream_labels_[static_cast<size_t>(
                    pick(0, static_cast<int>(stream_labels_.size()) - 1))]);
            } else {
                out_.push_back(0x00);
            }
        }
        if (!table_early && phrases > 0) {
            place_table();
        }
        // Must follow both possible places of the table, as table_at is 0 until then.
        for (int n = 0; n < phrases; ++n) {
            patch(table_at + 2 * static_cast<size_t>(n), phrase_starts[static_cast<size_t>(n)]);
        }
        filler();
        // events() picks repeat targets from this list, so addresses of this song must not survive
        // into the next call.
        section_starts_.clear();
        for (const auto& [at, value] : patches_) {
            out_[at] = static_cast<uint8_t>(value & 0xFF);
            out_[at + 1] = static_cast<uint8_t>(value >> 8);
        }
        return out_;
    }

  private:
    // Both bounds are included, and lo must not exceed hi; callers that pick from a list make sure
    // first that it is not empty.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int one_in) { return pick(1, one_in) == 1; }
    uint32_t pos() const { return static_cast<uint32_t>(out_.size()); }
    // Low byte first; bits above the lowest 16 are dropped.
    void word(uint32_t v) {
        out_.push_back(static_cast<uint8_t>(v & 0xFF));
        out_.push_back(static_cast<uint8_t>(v >> 8));
    }
    void patch(size_t at, uint32_t value) { patches_.emplace_back(at, value); }
    void mode(int m) {
        out_.push_back(0xF0);
        out_.push_back(static_cast<uint8_t>(m));
    }
    // Lengths up to 126 take one byte. Longer ones follow 0x7F: 127 to 255 as they are, 256 to 382
    // less 256, giving 0 to 126, so the two ranges never overlap. 200 becomes 0x7F 200, and 300
    // becomes 0x7F 44.
    void length() {
        const int ticks = pick(1, 382);
        if (ticks <= 126) {
            out_.push_back(static_cast<uint8_t>(ticks));
        } else {
            out_.push_back(0x7F);
            out_.push_back(static_cast<uint8_t>(ticks <= 255 ? ticks : ticks - 256));
        }
    }
    // Bytes between the streams that nothing reaches.
    void filler() {
        if (chance(3)) {
            for (int i = pick(1, 6); i > 0; --i) {
                out_.push_back(static_cast<uint8_t>(pick(0, 255)));
            }
        }
    }

    // A command with operands in the ranges the source format accepts.
    void plain_command() {
        // Leaves out 0xE2 to 0xE5, 0xF0 and 0xF6, which need an address, a partner or a mode
        // change and are written by song(), events() and mode(). The index below relies on
        // one-byte elements.
        static const uint8_t bytes[] = {0xE0, 0xE1, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC,
                                        0xED, 0xEE, 0xEF, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF7,
                                        0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
        const uint8_t b = bytes[pick(0, sizeof bytes - 1)];
        out_.push_back(b);
        auto operand = [this](int lo, int hi) {
            out_.push_back(static_cast<uint8_t>(pick(lo, hi)));
        };
        switch (b) {
        case 0xE1:
            operand(0, 100);
            break;
        case 0xE8:
            operand(0, 16);
            break;
        case 0xEA:
            for (int i = 0; i < 4; ++i) {
                operand(0, 255);
            }
            break;
        case 0xF1:
            operand(0, 255);
            for (int i = 0; i < 3; ++i) {
                operand(0, 213);
            }
            break;
        case 0xED:
        case 0xF3:
        case 0xF4:
        case 0xF5:
            operand(0, 255);
            operand(0, 255);
            break;
        case 0xE6:
        case 0xE7:
        case 0xE9:
        case 0xEB:
        case 0xEC:
        case 0xF2:
        case 0xFA:
        case 0xFB:
            operand(0, 255);
            break;
        default:
            break;
        }
    }

    void events(int n, bool in_channel, int depth) {
        for (int i = 0; i < n; ++i) {
            const int what = pick(0, 9);
            // Labels are taken between events, so a jump never lands on an operand byte.
            if (in_channel && chance(5)) {
                stream_labels_.push_back(pos());
            }
            if (what <= 2) {
                out_.push_back(static_cast<uint8_t>(pick(0x80, 0xDF)));
            } else if (what == 3) {
                length();
            } else if (what <= 5) {
                // Loops nest at most three deep; at depth 3 this choice falls through to the plain
                // 0xE0 at the end, as do choices 7 and 8 where calls are not possible.
                plain_command();
            } else if (what == 6 && depth < 3) {
                // An inline loop, sometimes with a break.
                out_.push_back(0xE4);
                out_.push_back(static_cast<uint8_t>(pick(1, 4)));
                events(pick(1, 4), in_channel, depth + 1);
                if (chance(2)) {
                    out_.push_back(0xF6);
                    events(pick(1, 3), in_channel, depth + 1);
                }
                out_.push_back(0xE5);
            } else if (what == 7 && in_channel && !section_starts_.empty()) {
                out_.push_back(0xE3);
                word(section_starts_[static_cast<size_t>(
                    pick(0, static_cast<int>(section_starts_.size()) - 1))]);
                out_.push_back(static_cast<uint8_t>(pick(1, 3)));
            } else if (what == 8 && in_channel && phrase_count_ > 0) {
                // The phrase bytes need the mode switched first, and it must be switched back
                // afterwards, or the following notes from 0x80 up would be taken as phrase
                // numbers. With 6 phrases the calls are 0x80 to 0x85.
                mode(chance(4) ? 3 : 1);
                for (int k = pick(1, 3); k > 0; --k) {
                    out_.push_back(static_cast<uint8_t>(0x80 + pick(0, phrase_count_ - 1)));
                }
                mode(chance(4) ? 2 : 0);
            } else {
                out_.push_back(0xE0);
            }
        }
    }

    std::mt19937 rng_;
    std::vector<uint8_t> out_;
    // Pairs of a position in out_ and the 16-bit value to store there; both bytes must already
    // exist when song() applies them.
    std::vector<std::pair<size_t, uint32_t>> patches_;
    std::vector<uint32_t> section_starts_;
    std::vector<uint32_t> stream_labels_;
    int phrase_count_ = 0;
};

} // namespace kvt::testing
