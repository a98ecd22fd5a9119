// adcread calibrate: known inputs in, a scale out. Each point is the mean of
// many conversions of the channel while a known input is applied; a least
// squares fit through the points becomes the channel's scale in the bench
// file, which is replaced whole, at once, with nothing else in it changed.
#include "calibrate.h"

#include "bench_file/fit.h"
#include "common/exit_status.h"
#include "common/facts.h"
#include "common/threads.h"
#include "recording/files.h"
#include "options.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace morvante::adcread {

using recording::may_replace;
using recording::replace_file;

namespace {

// A number typed on a line: the whole line, with a point, nothing else.
bool typed_number(std::string line, double& value) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    std::size_t from = line.find_first_not_of(" \t");
    if (from == std::string::npos)
        return false;
    line.erase(0, from);
    std::istringstream in(line);
    in.imbue(std::locale::classic());
    in >> value;
    return in && in.peek() == EOF && std::isfinite(value);
}

// How many codes `residual` (in the unit) is at `volts`: the slope of the
// scale there turns units back into volts.
double in_codes(const bench::Scale& scale, double volts, double residual) {
    const double h = 1e-3;
    const double slope = (bench::value_of(scale, volts + h) - bench::value_of(scale, volts - h)) / (2 * h);
    return slope == 0.0 ? INFINITY : residual / std::fabs(slope) / facts::volts_per_code;
}

std::string fit_words(const bench::Scale& s, const std::string& unit) {
    char text[256];
    if (s.kind == bench::Scale::Kind::linear) {
        std::snprintf(text, sizeof text, "%s = %.9g x V %+.9g", unit.c_str(), s.gain, s.offset);
        return text;
    }
    std::string words = unit + " =";
    for (std::size_t i = 0; i < s.coefficients.size(); ++i) {
        if (i == 0)
            std::snprintf(text, sizeof text, " %.9g", s.coefficients[i]);
        else
            std::snprintf(text, sizeof text, " %+.9g x (V - %.9g)%s", s.coefficients[i], s.at_volts,
                          i == 1 ? "" : i == 2 ? "^2" : "^3");
        words += text;
    }
    return words;
}

// Reads the points of a calibration: each known input's volts, the mean of
// `count` conversions of `channel`.
struct Points {
    const card_library::CardLibrary& loaded;
    int channel;
    int count;
    std::string unit;
    std::vector<bench::Point> taken;

    // Reads the point of `known`; false where no conversion finished.
    bool measure(double known) {
        const double volts = card_library::read_volts(loaded.api, channel, count);
        if (std::isnan(volts)) {
            std::fprintf(stderr, "adcread: no conversion of channel %d finished at this point: the card does not "
                                 "answer\n", channel);
            return false;
        }
        taken.push_back({volts, known});
        std::fprintf(stderr, "point %zu: %.9g %s reads %+.6f V\n", taken.size(), known, unit.c_str(), volts);
        std::fflush(stderr);
        return true;
    }

    // The --point values, each read `settle_s` after it is announced.
    bool given(const std::vector<double>& values, double settle_s) {
        for (const double known : values) {
            std::fprintf(stderr, "point %zu: apply %.9g %s to channel %d; it is read in %g s\n", taken.size() + 1,
                         known, unit.c_str(), channel, settle_s);
            std::fflush(stderr);
            host::sleep_s(settle_s);
            if (!measure(known))
                return false;
        }
        return true;
    }

    // The values typed on stdin, one a line, until an empty line or its end.
    bool typed() {
        for (;;) {
            std::fprintf(stderr, "point %zu: apply a known value to channel %d, type it in %s, press Enter "
                                 "(an empty line ends)\n", taken.size() + 1, channel, unit.c_str());
            std::fflush(stderr);
            std::string line;
            if (!std::getline(std::cin, line) || line.find_first_not_of(" \t\r") == std::string::npos)
                return true;
            double known = 0.0;
            if (!typed_number(line, known)) {
                std::fprintf(stderr, "adcread: '%s' is not a number (write it with a point: 2.5)\n", line.c_str());
                continue;
            }
            if (!measure(known))
                return false;
        }
    }
};

// The fit on stdout: its scale, each point with its residual in the unit and
// in codes, and the worst.
void print_fit(const bench::Fit& fit, const std::vector<bench::Point>& points, const std::string& unit) {
    std::printf("fit: %s\n", fit_words(fit.scale, unit).c_str());
    std::printf("%5s %14s %12s %14s %14s %9s\n", "point", ("known (" + unit + ")").c_str(), "read (V)",
                ("fitted (" + unit + ")").c_str(), "residual", "codes");
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double fitted = bench::value_of(fit.scale, points[i].volts);
        const double residual = fitted - points[i].value;
        std::printf("%5zu %14.9g %+12.6f %14.9g %+14.3g %+9.3f\n", i + 1, points[i].value, points[i].volts, fitted,
                    residual, std::copysign(in_codes(fit.scale, points[i].volts, std::fabs(residual)), residual));
    }
    const bench::Point& worst = points[fit.worst_point];
    std::printf("worst residual: %.3g %s, %.3f codes (point %zu)\n", fit.worst_residual, unit.c_str(),
                in_codes(fit.scale, worst.volts, fit.worst_residual), fit.worst_point + 1);
    std::fflush(stdout);
}

// The bench file as it is now; nothing, with `why`, where it cannot be read.
std::optional<std::string> bench_text(const Options& o, std::string& why) {
    // Closed before the file is replaced: Windows refuses to replace a file that is open.
    errno = 0;
    std::ifstream in(o.bench.path, std::ios::binary);
    const int failed = errno;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.is_open() && (in || in.eof()))
        return text.str();
    why = "cannot read " + o.bench.path + " again" + (failed ? std::string(": ") + std::strerror(failed) : "");
    return std::nullopt;
}

// Whether the scale could be written at all, asked before any point is
// taken: a file that cannot be replaced, or whose channel calibration cannot
// edit (or would leave a file the loader refuses), wastes no measurement.
// Nothing where it could; else the exit status, said.
std::optional<int> refused_before_measuring(const Options& o) {
    std::string why;
    if (!may_replace(o.bench.path, why)) {
        std::fprintf(stderr, "adcread: %s; no point is taken\n", why.c_str());
        return exit_status::failed;
    }
    const std::optional<std::string> text = bench_text(o, why);
    bench::Scale trial;  // any scale the loader takes: the edit is what is tried
    trial.kind = bench::Scale::Kind::linear;
    if (!text || !bench::with_scale(*text, o.bench.path, o.calibrate_channel, trial, o.unit, why)) {
        std::fprintf(stderr, "adcread: %s; no point is taken\n", why.c_str());
        return text ? exit_status::bad_argument : exit_status::failed;
    }
    return std::nullopt;
}

// Where the bench file is not written, the fit is not lost: the scale, as
// it would have gone into the file, for the user to put in by hand.
int not_written(const Options& o, const bench::Scale& scale, const std::string& why, int status) {
    std::fprintf(stderr, "adcread: %s; %s is left as it was. The scale of channel %d was: scale = %s\n", why.c_str(),
                 o.bench.path.c_str(), o.calibrate_channel, bench::toml_of(scale).c_str());
    return status;
}

// Writes `scale` (and --unit) into the bench file as the channel's, the rest
// of the file as it was. Gives the exit status.
int write_scale(const Options& o, const bench::Scale& scale) {
    std::string error;
    const std::optional<std::string> text = bench_text(o, error);
    if (!text)
        return not_written(o, scale, error, exit_status::failed);
    const std::optional<std::string> updated =
        bench::with_scale(*text, o.bench.path, o.calibrate_channel, scale, o.unit, error);
    if (!updated)
        return not_written(o, scale, error, exit_status::bad_argument);
    std::string why;
    if (!replace_file(o.bench.path, *updated, why))
        return not_written(o, scale, why, exit_status::failed);
    std::fprintf(stderr, "adcread: wrote the scale of channel %d into %s: scale = %s\n", o.calibrate_channel,
                 o.bench.path.c_str(), bench::toml_of(scale).c_str());
    return exit_status::done;
}

}  // namespace

int calibrate_run(const Options& o, const card_library::CardLibrary& loaded) {
    const int channel = o.calibrate_channel;
    const bench::Channel& ch = o.bench.channels[channel];
    const std::string unit = o.unit.empty() ? ch.unit : o.unit;
    if (const std::optional<int> status = refused_before_measuring(o))
        return *status;
    std::fprintf(stderr, "adcread: calibrating channel %d (%s, in %s) of the %s, from %d conversion%s a point\n",
                 channel, ch.name.c_str(), unit.c_str(), loaded.simulated ? "SIMULATED card" : "card", o.count,
                 o.count == 1 ? "" : "s");
    Points points{loaded, channel, o.count, unit, {}};
    if (!(o.points.empty() ? points.typed() : points.given(o.points, o.settle_s)))
        return exit_status::no_card;
    std::string error;
    const std::optional<bench::Fit> fit = bench::fit_scale(points.taken, o.degree, error);
    if (!fit) {
        std::fprintf(stderr, "adcread: %s; %s is left as it was\n", error.c_str(), o.bench.path.c_str());
        return exit_status::bad_argument;
    }
    print_fit(*fit, points.taken, unit);
    return write_scale(o, fit->scale);
}

}  // namespace morvante::adcread
