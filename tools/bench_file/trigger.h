// Triggers: the reading at which a capture's time zero falls.
//
//   "pressure>1.5"       level: the first reading above 1.5, in the channel's unit
//   "ch1<-2"             level: the first reading below -2
//   "oven:rising:200"    edge: the first reading at or above 200 after one below it
//   "oven:falling:200"   edge: the first reading at or below 200 after one above it
//
// A channel is named by its bench name or by "chN"; a level is in the
// channel's unit (volts without a scale). With a hysteresis H a trigger
// that has fired (or an edge not yet armed) is armed again only once the
// signal has been H beyond the level on the other side, so that noise about
// the level does not fire it again and again. A reading without a value
// neither arms nor fires anything.
#pragma once

#include "bench_file/bench.h"

#include <optional>
#include <string>

namespace bench {

struct TriggerSpec {
    enum class Kind { above, below, rising, falling };
    int channel = 0;
    Kind kind = Kind::rising;
    double level = 0.0;
    double hysteresis = 0.0;
    std::string text;    // as given, for the recording
};

// Reads a trigger; nothing, with `error` set, where it is not one.
std::optional<TriggerSpec> parse_trigger(const std::string& text, const Bench& bench, std::string& error);

// Says, reading after reading, where the trigger fires.
class TriggerWatch {
public:
    explicit TriggerWatch(const TriggerSpec& spec);
    // Takes the next value of the trigger's channel; true where it fires
    // (and may fire at all: `may_fire` false holds it back, as while the
    // pre-trigger readings are still being gathered, but arms it).
    bool next(double value, bool may_fire = true);
private:
    TriggerSpec spec_;
    bool armed_;
};

// "pressure rose through 1.5 bar", for summaries.
std::string trigger_words(const TriggerSpec& spec, const Bench& bench);

}  // namespace bench
