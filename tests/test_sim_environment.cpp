// The simulated card's bench from the environment: the grammar of each
// variable, what a bad value says, and the signals the card then converts.
#include "environment.h"
#include "scratch_dir.h"
#include "sim_card.h"
#include "table_names.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <string>

namespace morvante::sim {
namespace {

using test::row_name;
using test::scratch_dir;
using Shape = Signal::Shape;

// ---- MORVANTE_SIM_CH0 / CH1 ---------------------------------------------------

struct SignalCase {
    // One value of a channel variable. The expected shape, amplitude, hz, offset and sigma are
    // checked only for accepted rows; a refused row checks only that its reason contains `why`.
    const char* name;
    const char* text;
    bool good;
    Shape shape;
    double amplitude, hz, offset, sigma;
    const char* why;  // in the reason, for a bad value
};

// A bare number is a constant held in the offset field. Shapes are shape:AMPLITUDE:HZ[:OFFSET],
// and "+noise:SIGMA" may follow either form. Limits: ±1e6 V (so -1e6 is accepted and 2e6 refused),
// frequency above 0 and at most 1e6 Hz, and no leading space, unit, comma, second sign, hex, inf
// or nan.
const SignalCase signal_cases[] = {
    {"constant", "1.25", true, Shape::constant, 0, 0, 1.25, 0, ""},
    {"negative constant", "-3.3", true, Shape::constant, 0, 0, -3.3, 0, ""},
    {"constant in exponent form", "2e-3", true, Shape::constant, 0, 0, 0.002, 0, ""},
    {"constant beyond full scale", "12", true, Shape::constant, 0, 0, 12, 0, ""},
    {"constant with a plus sign", "+1.25", true, Shape::constant, 0, 0, 1.25, 0, ""},
    {"the largest constant", "-1e6", true, Shape::constant, 0, 0, -1e6, 0, ""},
    {"sine", "sine:2:50", true, Shape::sine, 2, 50, 0, 0, ""},
    {"square with offset", "square:1:0.5:-1", true, Shape::square, 1, 0.5, -1, 0, ""},
    {"triangle", "triangle:4.5:1000", true, Shape::triangle, 4.5, 1000, 0, 0, ""},
    {"constant with noise", "1.25+noise:0.01", true, Shape::constant, 0, 0, 1.25, 0.01, ""},
    {"sine with offset and noise", "sine:1:10:0.5+noise:0.2", true, Shape::sine, 1, 10, 0.5, 0.2, ""},
    {"the highest frequency", "square:1:1e6:+0.5", true, Shape::square, 1, 1e6, 0.5, 0, ""},
    {"bogus", "bogus", false, Shape::constant, 0, 0, 0, 0, "not a signal"},
    {"empty", "", false, Shape::constant, 0, 0, 0, 0, "not a signal"},
    {"constant with unit", "1.25V", false, Shape::constant, 0, 0, 0, 0, "not a signal"},
    {"leading space", " 1.25", false, Shape::constant, 0, 0, 0, 0, "not a signal"},
    {"decimal comma", "2,5", false, Shape::constant, 0, 0, 0, 0, "not a signal"},
    {"two signs", "+-1", false, Shape::constant, 0, 0, 0, 0, "not a signal"},
    {"hexadecimal", "0x1p3", false, Shape::constant, 0, 0, 0, 0, "not a signal"},
    {"beyond a double", "1e400", false, Shape::constant, 0, 0, 0, 0, "not a signal"},
    {"constant too large to play", "2e6", false, Shape::constant, 0, 0, 0, 0, "within +-1e+06 V"},
    {"not finite", "inf", false, Shape::constant, 0, 0, 0, 0, "not a signal"},
    {"NaN", "nan", false, Shape::constant, 0, 0, 0, 0, "not a signal"},
    {"sine without frequency", "sine:2", false, Shape::sine, 0, 0, 0, 0, "AMPLITUDE:HZ"},
    {"sine with too many fields", "sine:2:50:0:1", false, Shape::sine, 0, 0, 0, 0, "AMPLITUDE:HZ"},
    {"capitalised shape", "Sine:2:50", false, Shape::sine, 0, 0, 0, 0, "not a signal"},
    {"negative amplitude", "sine:-2:50", false, Shape::sine, 0, 0, 0, 0, "AMPLITUDE"},
    {"amplitude that overflows a triangle", "triangle:1e308:1", false, Shape::triangle, 0, 0, 0, 0, "AMPLITUDE"},
    {"zero frequency", "square:1:0", false, Shape::square, 0, 0, 0, 0, "HZ"},
    {"frequency that ends in NaN", "sine:1:1e308", false, Shape::sine, 0, 0, 0, 0, "HZ"},
    {"frequency above a megahertz", "sine:1:2e6", false, Shape::sine, 0, 0, 0, 0, "HZ"},
    {"offset too large", "triangle:1:5:-1e7", false, Shape::triangle, 0, 0, 0, 0, "OFFSET"},
    {"frequency not a number", "square:1:fast", false, Shape::square, 0, 0, 0, 0, "HZ"},
    {"offset not a number", "triangle:1:5:up", false, Shape::triangle, 0, 0, 0, 0, "OFFSET"},
    {"negative noise", "1+noise:-0.1", false, Shape::constant, 0, 0, 0, 0, "SIGMA"},
    {"noise without sigma", "1+noise:", false, Shape::constant, 0, 0, 0, 0, "SIGMA"},
    {"noise too large", "1+noise:1e300", false, Shape::constant, 0, 0, 0, 0, "SIGMA"},
    {"noise alone", "+noise:0.1", false, Shape::constant, 0, 0, 0, 0, "not a signal"},
    {"replay of a missing file", "replay:/nonexistent/rec.csv", false, Shape::replay, 0, 0, 0, 0, "cannot open"},
    {"dial without a file", "dial:", false, Shape::dial, 0, 0, 0, 0, "FILE"},
};

class SignalGrammar : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalGrammar, ParsesGoodValuesAndSaysWhatIsWrongWithBadOnes) {
    const SignalCase& c = GetParam();
    std::string why;
    // The second argument is the channel; it matters only for replay, which reads that channel's
    // column.
    const std::optional<Signal> s = parse_signal(c.text, 0, why);
    ASSERT_EQ(s.has_value(), c.good) << why;
    if (!c.good) {
        // The reason is matched by fragment, so its wording may grow around the fragment without
        // breaking this test.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        return;
    }
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so "2e-3" may parse to a double next
    // to 0.002.
    EXPECT_EQ(s->shape, c.shape);
    EXPECT_DOUBLE_EQ(s->amplitude, c.amplitude);
    EXPECT_DOUBLE_EQ(s->hz, c.hz);
    EXPECT_DOUBLE_EQ(s->offset, c.offset);
    EXPECT_DOUBLE_EQ(s->noise_sigma, c.sigma);
}

INSTANTIATE_TEST_SUITE_P(Table, SignalGrammar, ::testing::ValuesIn(signal_cases), row_name<::testing::TestParamInfo<SignalCase>>);

// ---- MORVANTE_SIM_CARD and MORVANTE_SIM_CONVERSION_US ----------------------------

struct CardCase {
    const char* name;
    const char* text;
    bool good;
    Behaviour behaviour;
    // The number of conversions the card answers before it stops; SimCard::never for every form
    // except dies-after:N.
    std::int64_t dies_after;
};

// Names are lowercase with a hyphen; dies-after takes a whole count of zero or more, so an empty
// count, a negative one and a fraction are all refused.
const CardCase card_cases[] = {
    {"working", "working", true, Behaviour::working, SimCard::never},
    {"absent", "absent", true, Behaviour::absent, SimCard::never},
    {"stuck", "stuck", true, Behaviour::stuck, SimCard::never},
    {"status zero", "status-zero", true, Behaviour::status_zero, SimCard::never},
    {"dies after 25", "dies-after:25", true, Behaviour::working, 25},
    {"dies at once", "dies-after:0", true, Behaviour::working, 0},
    {"dies after nothing", "dies-after:", false, Behaviour::working, 0},
    {"dies after a negative count", "dies-after:-1", false, Behaviour::working, 0},
    {"dies after a fraction", "dies-after:2.5", false, Behaviour::working, 0},
    {"unknown", "broken", false, Behaviour::working, 0},
    {"capitalised", "Absent", false, Behaviour::working, 0},
};

class CardGrammar : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardGrammar, ParsesTheBehaviours) {
    const CardCase& c = GetParam();
    std::string why;
    const auto setting = parse_card(c.text, why);
    ASSERT_EQ(setting.has_value(), c.good) << why;
    if (c.good) {
        EXPECT_EQ(setting->behaviour, c.behaviour);
        EXPECT_EQ(setting->dies_after, c.dies_after);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CardGrammar, ::testing::ValuesIn(card_cases), row_name<::testing::TestParamInfo<CardCase>>);

// Only the exact lowercase, hyphenated spellings are accepted; a different case, an underscore or
// an empty value gives nullopt.
TEST(SignalTimeGrammar, IsRealOrPerConversion) {
    const std::map<std::string, std::optional<SignalTime>> table = {
        {"real", SignalTime::real}, {"per-conversion", SignalTime::per_conversion},
        {"Real", std::nullopt}, {"per_conversion", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : table) {
        std::string why;
        EXPECT_EQ(parse_signal_time(text, why), expected) << "'" << text << "'";
    }
}

// Whole microseconds from 0 up to 60000000 (one minute). One more, a sign, a fraction, a unit or a
// number too large for int64 is refused.
TEST(ConversionTimeGrammar, TakesWholeMicrosecondsUpToAMinute) {
    const std::map<std::string, std::optional<std::int64_t>> table = {
        {"0", 0}, {"25", 25}, {"60000000", 60000000}, {"60000001", std::nullopt}, {"-1", std::nullopt},
        {"2.5", std::nullopt}, {"", std::nullopt}, {"25us", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : table) {
        std::string why;
        EXPECT_EQ(parse_conversion_us(text, why), expected) << "'" << text << "'";
    }
}

// ---- The environment as a whole -------------------------------------------------

std::map<std::string, std::string> environment;
// Stands in for getenv over the map: an absent name gives null, like an unset variable. The
// returned pointer stays valid as long as that map entry is unchanged.
const char* fake_getenv(const char* name) {
    const auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
}

// This clock is separate from the one in the simulated-card tests, because each sits in its own
// file's unnamed namespace.
std::int64_t now_us = 0;
std::int64_t test_clock() { return now_us; }

// One conversion on `channel`, read back in volts; NaN if it did not finish within a second.
double convert(SimCard& card, int channel) {
    const std::uint32_t port = channel == 0 ? 0x280 : 0x282;
    card.write(port, 0xFF);
    for (int i = 0; i < 1000 && (card.read(0x284) & (1 << channel)); ++i)
        now_us += 1000;
    // Checked once more after the loop, since the loop can also end on its 1000th poll.
    if (card.read(0x284) & (1 << channel))
        return NAN;
    const int code = (card.read(port) << 4) | (card.read(port + 1) >> 4);
    return (code - 2047.5) * (5.12 / 2047);
}

// Each test starts from an empty environment, the clock at 1000 µs and a reset card. Complaints go
// to a temporary file, so the text apply_environment writes can be read back.
class Environment : public ::testing::Test {
protected:
    void SetUp() override {
        environment.clear();
        now_us = 1000;
        card.reset();
        complaints = std::tmpfile();
    }
    void TearDown() override { std::fclose(complaints); }
    // Rewinds before reading, so it can be called more than once in a test and still return
    // everything written.
    std::string complained() {
        std::string text;
        std::rewind(complaints);
        for (int ch; (ch = std::fgetc(complaints)) != EOF;)
            text += static_cast<char>(ch);
        return text;
    }
    SimCard card{test_clock};
    std::FILE* complaints = nullptr;
};

// With nothing set, the bench holds 1.25 V on channel 0 and -3.30 V on channel 1, and the card
// works.
TEST_F(Environment, NothingSetIsTodaysBench) {
    EXPECT_TRUE(apply_environment(card, fake_getenv, complaints));
    EXPECT_NEAR(convert(card, 0), 1.25, 0.00125);
    EXPECT_NEAR(convert(card, 1), -3.30, 0.00125);
    EXPECT_EQ(card.behaviour(), Behaviour::working);
    EXPECT_EQ(complained(), "");
}

TEST_F(Environment, EveryVariableTakenPlaysItsBench) {
    environment = {{"MORVANTE_SIM_CH0", "-2"}, {"MORVANTE_SIM_CH1", "+4.5"}, {"MORVANTE_SIM_CARD", "working"},
                   {"MORVANTE_SIM_CONVERSION_US", "40"}, {"MORVANTE_SIM_TIME", "real"}};
    EXPECT_TRUE(apply_environment(card, fake_getenv, complaints));
    EXPECT_NEAR(convert(card, 0), -2.0, 0.00125);
    EXPECT_NEAR(convert(card, 1), 4.5, 0.00125);
    EXPECT_EQ(complained(), "");
}

// An unattended `adcread -o` run must not record the default bench's
// constants when the bench it was given could not be set up.
TEST_F(Environment, ARefusedValueGetsOneLineNamingTheVariableAndSilencesTheCard) {
    // Four values are refused, and CH1 is a good one. The complaint text must have four newlines,
    // one per refused variable, and must say that the card does not answer.
    environment = {{"MORVANTE_SIM_CH0", "bogus"}, {"MORVANTE_SIM_CARD", "on fire"},
                   {"MORVANTE_SIM_CONVERSION_US", "soon"}, {"MORVANTE_SIM_CH1", "-1.5"},
                   {"MORVANTE_SIM_TIME", "slow"}};
    EXPECT_FALSE(apply_environment(card, fake_getenv, complaints));
    const std::string text = complained();
    EXPECT_NE(text.find("MORVANTE_SIM_CH0='bogus'"), std::string::npos) << text;
    EXPECT_NE(text.find("sine|square|triangle:AMPLITUDE:HZ[:OFFSET]"), std::string::npos) << text;
    EXPECT_NE(text.find("MORVANTE_SIM_CARD='on fire'"), std::string::npos) << text;
    EXPECT_NE(text.find("dies-after:N"), std::string::npos) << text;
    EXPECT_NE(text.find("MORVANTE_SIM_CONVERSION_US='soon'"), std::string::npos) << text;
    EXPECT_NE(text.find("MORVANTE_SIM_TIME='slow'"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << "one line per refused variable:\n" << text;
    EXPECT_NE(text.find("does not answer"), std::string::npos) << text;
    // A refused value makes the card absent, so a later recording gets no readings instead of the
    // default constants.
    EXPECT_EQ(card.behaviour(), Behaviour::absent);
    for (std::uint32_t port = 0x280; port <= 0x284; ++port)
        EXPECT_EQ(card.read(port), 0xFF) << "nothing answers at " << std::hex << port;
}

TEST_F(Environment, OneRefusedValueAmongGoodOnesSilencesTheCard) {
    environment = {{"MORVANTE_SIM_CH0", "2.5"}, {"MORVANTE_SIM_CH1", "replay:/nonexistent/rec.csv"}};
    EXPECT_FALSE(apply_environment(card, fake_getenv, complaints));
    // Channel 0's own value is good, but the card is silenced as a whole, so its conversion never
    // finishes.
    EXPECT_TRUE(std::isnan(convert(card, 0)));
    EXPECT_NE(complained().find("cannot open /nonexistent/rec.csv"), std::string::npos) << complained();
}

TEST_F(Environment, ACardThatDiesAnswersNConversionsThenFloats) {
    environment = {{"MORVANTE_SIM_CARD", "dies-after:3"}};
    apply_environment(card, fake_getenv, complaints);
    // The conversions alternate channels 0, 1, 0 on the default bench; all three count toward the
    // limit of 3.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(convert(card, i % 2), i % 2 ? -3.3 : 1.25, 0.00125) << "conversion " << i + 1;
    EXPECT_TRUE(std::isnan(convert(card, 0))) << "the fourth conversion never finishes";
    for (std::uint32_t port = 0x280; port <= 0x284; ++port)
        EXPECT_EQ(card.read(port), 0xFF) << "a dead card leaves the bus floating";
}

TEST_F(Environment, ConversionTimeIsHowLongTheBusyBitStays) {
    environment = {{"MORVANTE_SIM_CONVERSION_US", "5000"}};
    apply_environment(card, fake_getenv, complaints);
    card.write(0x280, 0xFF);
    // The busy bit is still set at 4999 µs and clear at 5000 µs, which matches the variable's
    // value exactly.
    now_us += 4999;
    EXPECT_EQ(card.read(0x284), 0x01);
    now_us += 1;
    EXPECT_EQ(card.read(0x284), 0x00);
}

// ---- Signals in time -----------------------------------------------------------

struct WaveCase {
    const char* name;
    const char* text;
    double seconds;
    double volts;
};

// sine:2:50 has a 0.02 s period, so 0.005 s is a quarter period and 1.005 s is 50 periods plus a
// quarter. square:1:10:-1 is offset ± amplitude, which is 0 V or -2 V. triangle:4:1 climbs from 0
// to 4 V over the first 0.25 s, so it is at 2 V at 0.125 s.
const WaveCase wave_cases[] = {
    {"sine starts at its offset", "sine:2:50:0.5", 0.0, 0.5},
    {"sine peaks a quarter period in", "sine:2:50", 0.005, 2.0},
    {"sine troughs three quarters in", "sine:2:50", 0.015, -2.0},
    {"sine repeats each period", "sine:2:50", 1.005, 2.0},
    {"square high in the first half", "square:1:10:-1", 0.01, 0.0},
    {"square low in the second half", "square:1:10:-1", 0.06, -2.0},
    {"triangle rises from the offset", "triangle:4:1", 0.125, 2.0},
    {"triangle peaks a quarter in", "triangle:4:1", 0.25, 4.0},
    {"triangle troughs three quarters in", "triangle:4:1", 0.75, -4.0},
    {"triangle crosses at half", "triangle:4:1", 0.5, 0.0},
};

class Waveform : public ::testing::TestWithParam<WaveCase> {};

TEST_P(Waveform, HasItsValueAtItsTime) {
    const WaveCase& c = GetParam();
    std::string why;
    const auto s = parse_signal(c.text, 0, why);
    ASSERT_TRUE(s) << why;
    // 1e-9 leaves room for the rounding in sin and in the phase.
    EXPECT_NEAR(s->at(c.seconds), c.volts, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Table, Waveform, ::testing::ValuesIn(wave_cases), row_name<::testing::TestParamInfo<WaveCase>>);

// However long the card sat idle after it was made (a host that loads the
// simulator, then waits before it probes), its first conversion is signal
// time 0: a waveform starts at its phase 0, a recording at its first row.
TEST_F(Environment, SignalTimeStartsAtTheFirstConversion) {
    environment = {{"MORVANTE_SIM_CH0", "square:3:1"}};  // +3 V for half a second, then -3 V
    EXPECT_TRUE(apply_environment(card, fake_getenv, complaints));
    // If signal time ran from the card's making, 0.6 s would fall in the square's low half and
    // give -3 V.
    now_us += 600000;
    EXPECT_NEAR(convert(card, 0), 3.0, 0.00125) << "the first conversion is at signal time 0";
    now_us += 600000;
    EXPECT_NEAR(convert(card, 0), -3.0, 0.00125) << "0.6 s later";
    card.reset();
    std::string why;
    // The reset also drops the channel's signal, so it is set again here before the card idles
    // another 0.6 s.
    card.set_signal(0, *parse_signal("square:3:1", 0, why));
    now_us += 600000;
    EXPECT_NEAR(convert(card, 0), 3.0, 0.00125) << "a reset starts signal time again";
}

// Per-conversion signal time: conversion n (the probe, both channels, all
// counted) samples at n x the conversion time, whenever it runs.
TEST_F(Environment, PerConversionSignalTimeGivesTheSameValuesHoweverTheConversionsAreSpaced) {
    environment = {{"MORVANTE_SIM_CH0", "sine:2:50"}, {"MORVANTE_SIM_CH1", "sine:4:10"},
                   {"MORVANTE_SIM_CONVERSION_US", "1000"}, {"MORVANTE_SIM_TIME", "per-conversion"}};
    ASSERT_TRUE(apply_environment(card, fake_getenv, complaints)) << complained();
    // The idle times range from 0 µs to 40 s. They change when each conversion runs but must not
    // change the value it samples.
    const std::int64_t idle_us[] = {0, 7, 250000, 3, 999999, 1, 40000000, 0, 12345, 8};
    for (int n = 0; n < 20; ++n) {
        now_us += idle_us[n % 10];
        // Channels run 0, 0, 1, 0, 0, 1, …, and every conversion counts. For example, n = 5 is on
        // channel 1 at t = 0.005 s: 4·sin(2π·10·0.005) ≈ 1.236 V.
        const int channel = n % 3 == 2 ? 1 : 0;
        const double t = n * 0.001;
        const double expected = channel == 0 ? 2 * std::sin(6.283185307179586 * 50 * t)
                                             : 4 * std::sin(6.283185307179586 * 10 * t);
        // The tolerance is a little over half a code step.
        EXPECT_NEAR(convert(card, channel), expected, 0.00126) << "conversion " << n << ", channel " << channel;
    }
}

TEST_F(Environment, NoiseIsGaussianWithTheGivenSigma) {
    environment = {{"MORVANTE_SIM_CH1", "1+noise:0.05"}};
    apply_environment(card, fake_getenv, complaints);
    // 4000 conversions of a 1 V constant with σ = 0.05. The mean, the RMS deviation and the share
    // within one σ must each fall within the tolerances below; the 0.0025 V code step is small
    // beside σ.
    const int n = 4000;
    double sum = 0, squares = 0;
    int within_one_sigma = 0;
    for (int i = 0; i < n; ++i) {
        const double v = convert(card, 1);
        sum += v;
        squares += (v - 1) * (v - 1);
        within_one_sigma += std::fabs(v - 1) < 0.05;
    }
    EXPECT_NEAR(sum / n, 1.0, 0.005);
    EXPECT_NEAR(std::sqrt(squares / n), 0.05, 0.004);
    EXPECT_NEAR(within_one_sigma / double(n), 0.683, 0.04) << "a normal distribution's share";
}

// ---- Replay of an adcread recording ----------------------------------------------

// A recording with adcread's comment lines and header, then `rows`, in a
// file of its own.
std::string write_recording(const std::string& rows) {
    static int made = 0;
    const std::string path = scratch_dir() + "recording" + std::to_string(++made) + ".csv";
    // Binary mode writes "\r\n" rows to the file unchanged.
    std::ofstream(path, std::ios::binary) << "# adcread 1.0.0\n# library: x\n# unit: V\ntime_utc,elapsed_s,ch0_V,ch1_V\n"
                                          << rows;
    return path;
}

TEST(Replay, PlaysTheChannelsOwnColumnAtTheRecordedTimesInALoop) {
    const std::string path = write_recording(
        "2026-01-01T00:00:00.000000Z,0.010000,1.0,-1.0\r\n"  // Windows line ends too
        "2026-01-01T00:00:00.100000Z,0.110000,+2.0,-2.0\n"
        "2026-01-01T00:00:00.200000Z,0.210000,nan,-3.0\n");
    std::string why;
    const auto ch0 = parse_signal("replay:" + path, 0, why);
    const auto ch1 = parse_signal("replay:" + path, 1, why);
    ASSERT_TRUE(ch0 && ch1) << why;
    // Samples at 0, 0.1 and 0.2 s from the first; the loop is 0.3 s long.
    const struct {
        double seconds, ch0, ch1;
    } table[] = {
        {0.0, 1.0, -1.0}, {0.04, 1.0, -1.0}, {0.06, 2.0, -2.0}, {0.14, 2.0, -2.0}, {0.16, NAN, -3.0},
        {0.26, 1.0, -1.0}, {0.31, 1.0, -1.0}, {0.41, 2.0, -2.0}, {3.0, 1.0, -1.0},
    };
    for (const auto& row : table) {
        EXPECT_EQ(ch1->at(row.seconds), row.ch1) << row.seconds << " s";
        // The NaN row is checked with isnan, since NaN never compares equal.
        if (std::isnan(row.ch0))
            EXPECT_TRUE(std::isnan(ch0->at(row.seconds))) << row.seconds << " s";
        else
            EXPECT_EQ(ch0->at(row.seconds), row.ch0) << row.seconds << " s";
    }
}

// The dial is read afresh at every conversion: what its file holds now is
// the input, and anything that is not a number of volts is no conversion.
TEST(Dial, GivesWhatItsFileHoldsAtEachConversion) {
    // The same path serves every row, so the file is rewritten or removed before each one.
    const std::string path = scratch_dir() + "dial";
    std::string why;
    const auto s = parse_signal("dial:" + path, 0, why);
    ASSERT_TRUE(s) << why;
    const struct {
        const char* name;
        const char* text;  // nullptr: no file
        double volts;      // NaN: the conversion never finishes
    } table[] = {
        {"a number", "0.75", 0.75},
        {"turned since", "-2.5\n", -2.5},
        {"white space around it", "  1e-3 \r\n", 0.001},
        {"empty file", "", NAN},
        {"not a number", "high", NAN},
        {"decimal comma", "2,5", NAN},
        {"beyond any bench", "2e6", NAN},
        {"longer than any number", "                                                                   1", NAN},
        {"no file", nullptr, NAN},
    };
    for (const auto& row : table) {
        // Removing first leaves no file for the null row and no earlier content behind a shorter
        // one.
        std::remove(path.c_str());
        if (row.text)
            std::ofstream(path, std::ios::binary) << row.text;
        // Readings are taken at 0 and 12.5 s, and numbers come back at either time: only the
        // file's contents decide the value.
        if (std::isnan(row.volts))
            EXPECT_TRUE(std::isnan(s->at(0.0))) << row.name;
        else
            EXPECT_EQ(s->at(12.5), row.volts) << row.name;
    }
}

TEST(Replay, AGapInTheRecordingIsAConversionThatNeverFinishes) {
    const std::string path = write_recording("t,0.0,nan,1.0\n");
    std::string why;
    const auto s = parse_signal("replay:" + path, 0, why);
    ASSERT_TRUE(s) << why;
    // This test has no fixture, so the shared clock is set here before the card reads it.
    now_us = 0;
    SimCard card{test_clock};
    card.set_signal(0, *s);
    EXPECT_TRUE(std::isnan(convert(card, 0)));
}

// A recording cut off by a full disk or a killed writer ends in part of a
// row, and "3.2" of "3.25" would look like a reading: the rows before it play.
TEST(Replay, ALastLineWithoutItsNewlineIsLeftOutAndTheRestPlays) {
    // Each cut leaves a last line without its newline; every cut must leave the two complete rows,
    // 1.0 and 2.0.
    for (const char* cut : {"t,0.2,3.2", "t,0.2,", "t,0", "t"}) {
        const std::string path = write_recording(std::string("t,0.0,1.0,-1.0\nt,0.1,2.0,-2.0\n") + cut);
        std::string why;
        const auto s = parse_signal("replay:" + path, 0, why);
        ASSERT_TRUE(s) << "cut at '" << cut << "': " << why;
        ASSERT_TRUE(s->trace);
        EXPECT_EQ(s->trace->volts, (std::vector<double>{1.0, 2.0})) << "cut at '" << cut << "'";
        EXPECT_EQ(s->at(0.1), 2.0);
    }
}

TEST(Replay, RefusesFilesItCannotPlay) {
    const struct {
        const char* rows;
        int channel;
        const char* why;
    } table[] = {
        {"", 0, "holds no complete reading"},
        {"t,0.0,1.0,-1.0", 0, "holds no complete reading"},  // the one row is cut off
        {"t,0.0,1.0\n", 0, "line 5 is not a reading"},
        {"t,0.0,1.0,abc\n", 1, "line 5 is not a reading"},
        {"t,0.0,2,5,-3,3\n", 0, "line 5 is not a reading"},  // decimal commas add cells
        {"t,0.0,1.0,inf\n", 1, "line 5 is not a reading"},
        {"t,1.0,1.0,1.0\nt,0.5,1.0,1.0\n", 0, "line 6 is not a reading"},
        {"t,-1e308,1.0,1.0\nt,1e308,1.0,1.0\n", 0, "spans more time than can be played"},
    };
    for (const auto& row : table) {
        std::string why;
        EXPECT_FALSE(parse_signal("replay:" + write_recording(row.rows), row.channel, why)) << row.rows;
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
    }
    std::string why;
    // This file has no comment lines and no ch1_V column; asked for channel 1, the replay names
    // the columns it lacks.
    const std::string only_ch0 = scratch_dir() + "ch0_only.csv";
    std::ofstream(only_ch0) << "time_utc,elapsed_s,ch0_V\nt,0.0,1.0\n";
    EXPECT_FALSE(parse_signal("replay:" + only_ch0, 1, why));
    EXPECT_NE(why.find("no elapsed_s and ch1_V columns"), std::string::npos) << why;
}

// The sample recordings that every reader of the format reads
// (docs/recording-format.md): the replay plays each one's rows.
TEST(Replay, PlaysTheSampleRecordings) {
    // Expected seconds count from the first row; a NaN volt is compared with isnan.
    const double nan = NAN;
    const struct {
        const char* file;
        int channel;
        std::vector<double> seconds, volts;
    } table[] = {
        {"two_channels.csv", 0, {0, 0.500125, 1.0, 1.500002, 2.001003},
         {1.24936008, nan, -5.12125063, 0.00125061069, 2.49977803}},
        {"two_channels.csv", 1, {0, 0.500125, 1.0, 1.500002, 2.001003},
         {-3.30036116, -3.30036116, 5.12125063, -0.00125061069, nan}},
        {"cut_off_windows.csv", 0, {0, 0.5}, {1.24936008, 2.49977803}},
        {"appended.csv", 0, {0, 0.00051, 10, 10.00051}, {1.24936008, 1.24936008, -1.24936008, -1.24936008}},
        // Marker cells, one quoted around its comma and its doubled quotes.
        {"markers.csv", 0, {0, 0.500125, 1.0, 1.500002, 2.001003},
         {1.24936008, nan, -5.12125063, 0.00125061069, 2.49977803}},
        {"markers.csv", 1, {0, 0.500125, 1.0, 1.500002, 2.001003},
         {-3.30036116, -3.30036116, 5.12125063, -0.00125061069, nan}},
    };
    for (const auto& row : table) {
        std::string why;
        const auto s = parse_signal(std::string("replay:") + RECORDINGS + "/" + row.file, row.channel, why);
        ASSERT_TRUE(s && s->trace) << row.file << ": " << why;
        ASSERT_EQ(s->trace->volts.size(), row.volts.size()) << row.file;
        for (std::size_t i = 0; i < row.volts.size(); ++i) {
            EXPECT_NEAR(s->trace->seconds[i], row.seconds[i], 1e-9) << row.file << " row " << i;
            if (std::isnan(row.volts[i]))
                EXPECT_TRUE(std::isnan(s->trace->volts[i])) << row.file << " row " << i;
            else
                EXPECT_EQ(s->trace->volts[i], row.volts[i]) << row.file << " row " << i;
        }
    }
    // The spreadsheet form is for a spreadsheet (';' between fields): the
    // replay plays CSV, and says why it does not play it.
    std::string why;
    // The ';'-separated form has no columns CSV can find, and the reason says so.
    EXPECT_FALSE(parse_signal(std::string("replay:") + RECORDINGS + "/two_channels_sheet.csv", 0, why));
    EXPECT_NE(why.find("has no elapsed_s and ch0_V columns"), std::string::npos) << why;
}

// The recording is read while the host loads the simulator: nothing may hold
// that load up, or fill the host's memory.
TEST(Replay, RefusesAtOnceWhatIsNotARegularFileOrIsTooLarge) {
    const std::string fifo = scratch_dir() + "fifo.csv";
    // Opening a FIFO for reading blocks until a writer appears, so a replay that tried to read it
    // would hang the host's load.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = scratch_dir() + "huge.csv";
    {
        std::ofstream(huge) << "time_utc,elapsed_s,ch0_V,ch1_V\n";
        // One byte over 1 GiB (2^30 + 1 bytes).
        ASSERT_EQ(::truncate(huge.c_str(), (1LL << 30) + 1), 0);  // sparse: no disk is used
    }
    std::string long_line = write_recording("t,0.0,1.0," + std::string((1 << 20) + 1, '1') + "\n");
    const struct {
        std::string path;
        const char* why;
    } table[] = {
        {"/dev/zero", "is not a regular file"},
        {fifo, "is not a regular file"},
        {scratch_dir(), "is not a regular file"},
        {huge, "is larger than 1 GiB"},
        {long_line, "line 5 is longer than 1 MiB"},
    };
    for (const auto& row : table) {
        // Each parse runs on its own thread, so a blocked one fails the test after 20 s instead of
        // hanging it.
        auto refused = std::async(std::launch::async, [&] {
            std::string why;
            return parse_signal("replay:" + row.path, 0, why) ? std::string("played") : why;
        });
        if (refused.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "replay:" << row.path << " still reading after 20 s";
            // A non-blocking write-open lets a reader blocked in open return. The wait then
            // ensures the task, which holds `row` by reference, ends before the loop moves on.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open go on
            refused.wait();
            if (writer >= 0)
                ::close(writer);
            continue;
        }
        const std::string why = refused.get();
        EXPECT_NE(why.find(row.why), std::string::npos) << row.path << ": " << why;
    }
}

// Python after locale.setlocale, a GTK or Qt program, a French desktop: the
// host's decimal comma must not change how the bench reads "2.5".
TEST(DecimalCommaLocale, ChangesNothingTheSimulatorReads) {
    // localedef builds fr_FR.UTF-8 into the scratch folder, and LOCPATH makes setlocale look for
    // locales there.
    const std::string locales = scratch_dir() + "locales";
    const std::string make = "localedef -i fr_FR -f UTF-8 '" + locales + "/fr_FR.UTF-8' 2>&1";
    ::mkdir(locales.c_str(), 0700);
    ASSERT_EQ(std::system(make.c_str()), 0) << "cannot make fr_FR.UTF-8 with localedef (Debian's locales package)";
    ::setenv("LOCPATH", locales.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr);
    // strtod stopping at the '.' proves the decimal comma is in force before the parses below.
    ASSERT_EQ(std::strtod("2.5", nullptr), 2.0) << "the locale has a decimal comma";

    std::string why;
    const auto constant = parse_signal("2.5", 0, why);
    const auto sine = parse_signal("sine:1.5:0.25:-0.5+noise:0.01", 0, why);
    const auto replay = parse_signal("replay:" + write_recording("t,0.0,1.25,-3.3\nt,0.5,2.5,4.75\n"), 1, why);
    // The C locale comes back before any assertion, so a failing check cannot leave later tests in
    // the comma locale.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");

    ASSERT_TRUE(constant) << why;
    EXPECT_EQ(constant->offset, 2.5);
    ASSERT_TRUE(sine) << why;
    EXPECT_EQ(sine->amplitude, 1.5);
    EXPECT_EQ(sine->hz, 0.25);
    EXPECT_EQ(sine->offset, -0.5);
    EXPECT_EQ(sine->noise_sigma, 0.01);
    ASSERT_TRUE(replay) << why;
    // Channel 1's column, with times counted from the first row.
    EXPECT_EQ(replay->trace->volts, (std::vector<double>{-3.3, 4.75}));
    EXPECT_EQ(replay->trace->seconds, (std::vector<double>{0.0, 0.5}));
}

}  // namespace
}  // namespace morvante::sim
