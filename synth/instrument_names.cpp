// The instrument names: the three generated waves, the three looped
// single-cycle waves played from a table, and the one-shot recordings of
// synth/waves/.
#include "synth/synth.h"

namespace kvt {

namespace {

const char* const names[] = {
    "square", "saw",   "triangle",     "sampled-square", "sampled-saw", "sampled-triangle",
    "kick",   "snare", "closed-hihat", "open-hihat",     "clap",        "piano",
    "piano",  "tom",   "bass-pluck",   "plucked-string", "cowbell",
};
static_assert(sizeof names / sizeof names[0] == INSTRUMENT_COUNT);

} // namespace

const char* instrument_name(int index) {
    return names[index];
}

std::string instrument_names(uint32_t instruments) {
    std::string out;
    for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
        // 12 is 11 again: named once when both are heard.
        if ((instruments & (1u << i)) != 0 && !(i == 12 && (instruments & (1u << 11)) != 0)) {
            out += out.empty() ? "" : ", ";
            out += names[i];
        }
    }
    return out.empty() ? "none" : out;
}

} // namespace kvt
