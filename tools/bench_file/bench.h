// The bench file: what is wired to each of the card's two channels, in TOML.
//
//   [channel.0]
//   name = "pressure"                                   # letters, digits, _ and -; unique
//   unit = "bar"                                        # what the scale gives
//   scale = { linear = { gain = 2.0, offset = -0.2 } }  # scale.h has every form
//
// adcread, the SCPI server and the Python package read the same file the
// same way; docs/bench-file.md is its reference. A file that is wrong in any
// way is refused whole, before any reading is taken, with the file, the line
// and what is wrong: a bench that was asked for and cannot be read never
// plays as another (the readings would be in the wrong unit).
#pragma once

#include "bench_file/scale.h"

#include <array>
#include <optional>
#include <string>

namespace bench {

struct Channel {
    std::string name;   // "ch0" where the file names none
    std::string unit;   // "" where the channel has no scale
    Scale scale;        // Kind::none: the channel is read in volts only
    bool scaled() const { return scale.kind != Scale::Kind::none; }
    // Its value column in a CSV recording, "pressure_bar"; "" without a scale.
    std::string column() const { return scaled() ? name + "_" + unit : ""; }
};

struct Bench {
    std::string path;                   // "" when no file was given
    std::array<Channel, 2> channels{Channel{"ch0", "", {}}, Channel{"ch1", "", {}}};
    bool any() const { return !path.empty(); }
};

// Reads the bench file at `path`. Nothing, with `error` set to
// "PATH:LINE: what is wrong" (or "PATH: ..." for the file as a whole),
// where it cannot be read or is wrong.
std::optional<Bench> read_bench(const std::string& path, std::string& error);

// The bench file `path` names, or, where `path` is "", the one that the
// variable MORVANTE_CONFIG (facts.txt's config_variable) names; with neither,
// the bench of no file (volts only). False, with `error` as read_bench gives
// it, where a file is named and cannot be read.
bool read_configured_bench(std::string path, Bench& bench, std::string& error);

// The same, from the text of a file called `path`.
std::optional<Bench> parse_bench(const std::string& text, const std::string& path, std::string& error);

// `text`, a bench file called `path`, with channel `channel`'s scale made
// `scale` (and its unit `unit`, where not ""): every other byte of it, the
// comments and the other channels, stays as it was. A channel the file has
// no table for gains one at its end. Nothing, with `error`, where the
// channel's scale is written in a form other than `scale = { ... }` (the
// only one this can rewrite in place).
std::optional<std::string> with_scale(const std::string& text, const std::string& path, int channel,
                                      const Scale& scale, const std::string& unit, std::string& error);

// Why `column` cannot be channel `channel`'s value column (NAME_UNIT): a
// recording names a column or key of its own so (time_utc, elapsed_s, ch0_V,
// ..., facts.txt's recording_own_names), or the other channel's value column
// is named so, and a reader would take one for the other. "" where it can.
std::string column_clash(const Bench& bench, int channel, const std::string& column);

// The channel that `word` names ("pressure", or "ch1" whatever its name), or -1.
int channel_named(const Bench& bench, const std::string& word);

// Whether `name` may name a channel: 1 to 32 letters, digits, '_' or '-'.
bool good_name(const std::string& name);

// Whether `unit` may be a unit. It goes into a CSV column name and a JSON
// key: 1 to 16 characters, no white space, no comma or quote, nothing that a
// spreadsheet or a shell would take apart.
bool good_unit(const std::string& unit);

}  // namespace bench
