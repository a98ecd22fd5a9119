// fuzz_bench: any text as a bench file, a trigger and a calibration's edit.
// A bench file is the user's, typed by hand or written by a script: whatever
// it holds, reading it gives a bench or one message that names the file
// and the line, never a crash; an edit that calibration writes always reads
// back as the bench with the new scale; a trigger is read or refused.
//
// The first byte picks the channel to edit and whether a unit is given;
// the rest is the file. Its last line is also read as a trigger.
#include "bench_file/bench.h"
#include "bench_file/trigger.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_bench: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const int channel = data[0] & 1;
    const bool with_unit = (data[0] & 2) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string error;
    const std::optional<bench::Bench> b = bench::parse_bench(text, "f.toml", error);
    if (!b) {
        if (error.rfind("f.toml:", 0) != 0)
            broken("an error that does not name the file", error);
        return 0;
    }
    const std::string last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    if (const auto t = bench::parse_trigger(last, *b, error)) {
        if (t->channel != 0 && t->channel != 1)
            broken("a trigger on no channel", last);
        bench::TriggerWatch watch(*t);
        for (double v : {t->level - 1, t->level, t->level + 1, t->level - 1})
            watch.next(v);
    }
    bench::Scale fitted;
    fitted.kind = bench::Scale::Kind::polynomial;
    fitted.coefficients = {0.5, -2.0, 0.25};
    fitted.at_volts = 1.5;
    const std::string unit = with_unit ? "u" : "";
    const std::optional<std::string> edited = bench::with_scale(text, "f.toml", channel, fitted, unit, error);
    if (edited) {
        const std::optional<bench::Bench> again = bench::parse_bench(*edited, "f.toml", error);
        if (!again || bench::toml_of(again->channels[channel].scale) != bench::toml_of(fitted))
            broken("an edit that does not read back", *edited);
        const bench::Channel& other = again->channels[1 - channel];
        if (other.name != b->channels[1 - channel].name ||
            bench::toml_of(other.scale) != bench::toml_of(b->channels[1 - channel].scale))
            broken("an edit that changed the other channel", *edited);
    } else if (error.rfind("f.toml", 0) != 0) {
        broken("an edit refused without naming the file", error);
    }
    return 0;
}
