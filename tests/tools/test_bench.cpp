// The bench file, its scales, the triggers on them and the calibration fit.
#include "bench_file/bench.h"
#include "bench_file/fit.h"
#include "bench_file/trigger.h"
#include "table_names.h"

#include <gtest/gtest.h>

// Defined ahead of the toml++ include, since toml++ reads its configuration macros when its header
// is included.
#define TOML_ENABLE_WINDOWS_COMPAT 0
#include <toml++/toml.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace bench;

// A bench of one channel with `scale_text` (a TOML inline table) for its scale.
Scale scale_from(const std::string& scale_text) {
    std::string error;
    // The scale text is spliced in after "scale = ", so it must be one complete TOML value on one
    // line; channel 0 is the only channel the text declares.
    const auto b = parse_bench("[channel.0]\nunit = \"u\"\nscale = " + scale_text + "\n", "case.toml", error);
    EXPECT_TRUE(b) << error;
    // On a refused text the failure is already recorded, and a default Scale is returned so the
    // caller goes on checking rows instead of dereferencing an empty result.
    return b ? b->channels[0].scale : Scale{};
}

// tests/data/scale_cases.toml, shared with the Python tests: each scale at
// its ends, NaN in, a table's edges and past them, cubics against values
// worked out exactly; the value printed as the recordings print it.
TEST(Scales, GiveTheValuesOfTheSharedTableToTheLastPrintedDigit) {
    const toml::table cases = toml::parse_file(SCALE_CASES);
    // Each case's scale as it is written in the file, one line each, read
    // through the bench file's own parser.
    std::vector<std::string> scale_lines;
    // The same file is read again as plain lines so that each scale reaches parse_bench as
    // written, not as toml++ would reformat it; this pairing assumes one "scale = " line per case,
    // in the cases' order.
    std::ifstream file(SCALE_CASES);
    for (std::string line; std::getline(file, line);)
        if (line.rfind("scale = ", 0) == 0)
            scale_lines.push_back(line.substr(8));
    // `seen` walks the case tables and the raw scale lines in step; the substr(8) above drops the
    // eight characters of "scale = ".
    std::size_t seen = 0;
    for (const toml::node& node : *cases["case"].as_array()) {
        const toml::table& c = *node.as_table();
        const std::string name = c["name"].value_or("");
        // Stops before indexing past the raw lines when the file has more cases than "scale = "
        // lines.
        ASSERT_LT(seen, scale_lines.size());
        const Scale s = scale_from(scale_lines[seen++]);
        // Narrowed to float so the value is computed from the same single-precision number a
        // reading would carry.
        const float volts = static_cast<float>(c["volts"].value_or(0.0));  // the card gives single precision
        EXPECT_EQ(value_text(value_of(s, volts)), c["value"].value_or(std::string("?"))) << name;
        // The scale as a recording carries it reads back as the same scale.
        EXPECT_EQ(toml_of(scale_from(toml_of(s))), toml_of(s)) << name;
    }
    // Together with the assert above, this holds the counts equal both ways: a stray "scale = "
    // line with no case fails here.
    EXPECT_EQ(seen, scale_lines.size());
    // Keeps a missing or truncated table from passing with nothing checked.
    EXPECT_GT(seen, 20u);
}

// A row's text, its {fill} written out `times` times (a name of 900 kB).
std::string case_text(const toml::table& c) {
    // Rows without "{fill}" or without a fill key come back unchanged; only the first "{fill}" is
    // replaced.
    std::string text = c["text"].value_or("");
    const std::size_t at = text.find("{fill}");
    if (at != std::string::npos && c["fill"]) {
        std::string filled;
        // A missing or zero `times` gives an empty fill, so the placeholder is simply removed;
        // with fill "ab" and times 3 it becomes "ababab".
        for (std::int64_t i = 0; i < c["times"].value_or(std::int64_t{0}); ++i)
            filled += c["fill"].value_or("");
        // 6 is the length of "{fill}".
        text.replace(at, 6, filled);
    }
    return text;
}

// tests/data/bench_cases.toml, shared with the Python tests: every bad file
// is refused with its line and what is wrong, in one line of a bounded
// length whatever the file holds.
TEST(BenchFile, RefusesEveryBadFileOfTheSharedTableNamingItsLine) {
    const toml::table cases = toml::parse_file(BENCH_CASES);
    for (const toml::node& node : *cases["bad"].as_array()) {
        const toml::table& c = *node.as_table();
        const std::string name = c["name"].value_or("");
        std::string error;
        EXPECT_FALSE(parse_bench(case_text(c), "bench.toml", error)) << name;
        const std::string where = "bench.toml:" + std::to_string(c["line"].value_or(0)) + ": ";
        // A prefix test: the message must begin with "bench.toml:LINE: ", LINE being the row's
        // line number.
        EXPECT_EQ(error.rfind(where, 0), 0u) << name << ": " << error;
        EXPECT_NE(error.find(c["says"].value_or("")), std::string::npos) << name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << name << ": one line: " << error;
        // The message may run at most 300 characters past its prefix, even for a filled name of
        // hundreds of kilobytes; the failure output itself is cut to 400.
        EXPECT_LE(error.size(), where.size() + 300) << name << ": " << error.substr(0, 400);
    }
}

// The same table's good files: read, each channel with its value column.
TEST(BenchFile, ReadsEveryGoodFileOfTheSharedTableWithItsColumns) {
    const toml::table cases = toml::parse_file(BENCH_CASES);
    for (const toml::node& node : *cases["good"].as_array()) {
        const toml::table& c = *node.as_table();
        const std::string name = c["name"].value_or("");
        std::string error;
        const auto b = parse_bench(case_text(c), "bench.toml", error);
        ASSERT_TRUE(b) << name << ": " << error;
        // Channels 0 and 1 are checked for every good file, so each row's columns array lists two
        // entries; a missing entry compares against "?" and fails.
        for (int n = 0; n < 2; ++n)
            EXPECT_EQ(b->channels[n].column(), c["columns"][n].value_or(std::string("?"))) << name << ", channel " << n;
    }
}

// A bench file is UTF-8 text, its comments included; characters beyond
// ASCII are welcome in comments and strings, and refused elsewhere.
TEST(BenchFile, IsUtf8TextWithCharactersBeyondAsciiOnlyInCommentsAndStrings) {
    // `says` is a fragment the error must contain; rows without it must parse.
    const struct {
        const char* name;
        std::string text;
        const char* says;  // nullptr: read
    } table[] = {
        {"a comment in French", "# capteur de pression, étalonné en mars\n[channel.0]\nname = \"p\"\n", nullptr},
        {"beyond ASCII in a multi-line string's comment", "# ﹿ ͌ ‐\n", nullptr},
        {"a byte that is no UTF-8", "# ok\n# caf\xe9\n", ":2: not UTF-8 text"},
        {"a sequence cut at the end", "# \xe2\x82", ":1: not UTF-8 text"},
        {"an over-long form", "# \xe0\x80\xaf\n", ":1: not UTF-8 text"},
        {"a UTF-16 surrogate", "# \xed\xa0\x80\n", ":1: not UTF-8 text"},
        {"a bare key beyond ASCII", "[channel.0]\nnam\xc3\xa9 = \"p\"\n", ":2: a character beyond ASCII"},
        {"a letter that toml++ takes for white space", "[channel.0]\nname = \"p\" \xcd\x8c\n", ":2: "},
    };
    for (const auto& row : table) {
        std::string error;
        const auto b = parse_bench(row.text, "b.toml", error);
        // The outcome must match the row: parsed exactly when the row expects no error.
        EXPECT_EQ(b.has_value(), row.says == nullptr) << row.name << ": " << error;
        // The last row expects only ":2: ", the line, whatever wording the refusal uses.
        if (row.says) {
            EXPECT_NE(error.find(row.says), std::string::npos) << row.name << ": " << error;
        }
    }
}

TEST(BenchFile, ReadsNamesUnitsAndScalesAndNamesTheRest) {
    std::string error;
    const auto b = parse_bench("# the rig\n[channel.0]\nname = \"pressure\"\nunit = \"bar\"\n"
                               "scale = { linear = { gain = 2.0, offset = -0.2 } }   # bar = gain * V + offset\n"
                               "[channel.1]\nname = \"oven\"\n",
                               "bench.toml", error);
    ASSERT_TRUE(b) << error;
    // The value column joins name and unit with an underscore; channel 1 has a name but no unit or
    // scale, so it has none.
    EXPECT_EQ(b->channels[0].column(), "pressure_bar");
    EXPECT_EQ(b->channels[1].column(), "");  // named, read in volts
    EXPECT_EQ(channel_named(*b, "pressure"), 0);
    EXPECT_EQ(channel_named(*b, "oven"), 1);
    // The default "chN" form still finds channel 1 after it was given the name "oven"; "ch2" names
    // no channel here and gives -1.
    EXPECT_EQ(channel_named(*b, "ch1"), 1);
    EXPECT_EQ(channel_named(*b, "ch2"), -1);
    // An empty text is a valid bench: channel 0 keeps its default name "ch0" and no scale.
    const auto empty = parse_bench("", "empty.toml", error);
    ASSERT_TRUE(empty) << error;
    EXPECT_EQ(empty->channels[0].name, "ch0");
    EXPECT_FALSE(empty->channels[0].scaled());
}

TEST(BenchFile, RefusesWhatIsNotARegularFileOfABenchsSize) {
    std::string error;
    // Each kind of path that is not a readable bench file has a message of its own: a folder, a
    // device, a missing file.
    EXPECT_FALSE(read_bench("/", error));
    EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
    EXPECT_FALSE(read_bench("/dev/null", error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(read_bench("/nonexistent/bench.toml", error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

// Calibration rewrites one channel's scale and leaves every other byte:
// tests/data/scale_edits.toml, shared with the Python tests.
TEST(BenchFile, ANewScaleChangesThatScaleAndNothingElse) {
    Scale fitted;
    fitted.kind = Scale::Kind::linear;
    fitted.gain = 2.5;
    // 2.5 and -0.125 are exact in binary, so their printed form in each case's expected text does
    // not depend on rounding.
    fitted.offset = -0.125;
    const toml::table cases = toml::parse_file(SCALE_EDITS);
    for (const toml::node& node : *cases["edit"].as_array()) {
        const toml::table& c = *node.as_table();
        const std::string name = c["name"].value_or("");
        std::string error;
        // with_scale takes the whole file text, the channel to rewrite, the new scale and the
        // unit, and returns the edited text, or nothing with `error` set.
        const auto after = with_scale(c["before"].value_or(""), "bench.toml", c["channel"].value_or(0), fitted,
                                      c["unit"].value_or(""), error);
        // A refused edit is only checked for naming the file; there is no text to compare.
        if (c["refused"].value_or(false)) {
            EXPECT_FALSE(after) << name;
            EXPECT_NE(error.find("bench.toml:"), std::string::npos) << name << ": " << error;
            continue;
        }
        ASSERT_TRUE(after) << name << ": " << error;
        // The whole text is compared byte for byte, so comments, spacing and other channels must
        // survive the edit.
        EXPECT_EQ(*after, c["after"].value_or(std::string("?"))) << name;
    }
}

// Points on a known line or cubic give it back; too few are refused.
TEST(Fit, RecoversTheScaleThePointsLieOn) {
    std::string error;
    std::vector<Point> line;
    for (double v : {-4.0, -1.0, 0.5, 3.0})
        line.push_back({v, 2.0 * v - 0.2});
    const auto linear = fit_scale(line, 1, error);
    ASSERT_TRUE(linear) << error;
    EXPECT_EQ(linear->scale.kind, Scale::Kind::linear);
    EXPECT_NEAR(linear->scale.gain, 2.0, 1e-12);
    EXPECT_NEAR(linear->scale.offset, -0.2, 1e-12);
    EXPECT_LT(linear->worst_residual, 1e-12);

    // A cubic written around v = 1; six points for four coefficients, so the fit is
    // over-determined.
    auto cubic_value = [](double v) { return 0.1 + 2.0 * (v - 1) - 0.3 * (v - 1) * (v - 1) + 0.05 * std::pow(v - 1, 3); };
    std::vector<Point> cubic;
    for (double v : {-5.0, -3.0, -1.0, 0.0, 2.0, 4.5})
        cubic.push_back({v, cubic_value(v)});
    const auto third = fit_scale(cubic, 3, error);
    ASSERT_TRUE(third) << error;
    EXPECT_EQ(third->scale.kind, Scale::Kind::polynomial);
    // ±5.12 lie outside the points' range of -5 to 4.5, so the check covers values beyond the
    // fitted points as well as between them.
    for (double v : {-5.12, 0.0, 1.7, 5.12})
        EXPECT_NEAR(value_of(third->scale, v), cubic_value(v), 1e-9) << v;

    std::vector<Point> noisy = line;
    // Point 2 (0.5 V) is moved off the line, so it must come back as the point with the worst
    // residual.
    noisy[2].value += 0.01;
    const auto with_noise = fit_scale(noisy, 1, error);
    ASSERT_TRUE(with_noise);
    EXPECT_EQ(with_noise->worst_point, 2u);

    // In the "flat" row the least-squares slope is (−1·0 + 0·1 + 1·0) / 2 = 0, as the volts
    // average zero, so every reading would give one value.
    const struct {
        const char* name;
        std::vector<Point> points;
        int degree;
        const char* says;
    } refused[] = {
        {"one point", {{1.0, 2.0}}, 1, "needs 2 points"},
        {"two readings of the same volts", {{1.0, 2.0}, {1.0, 3.0}}, 1, "different volts"},
        // One input, one of its 1000 conversions timed out: the running sum's
        // drift gives another float, not another input.
        {"one input read twice, a conversion dropped", {{1.2490234, 1.0}, {1.2490806, 2.0}}, 1, "different volts"},
        {"a parabola through two inputs", {{1.0, 1.0}, {2.0, 2.0}, {2.0009, 3.0}}, 2, "there are 2"},
        {"a cubic through three", {{0, 0}, {1, 1}, {2, 4}}, 3, "needs 4 points"},
        {"degree 4", {{0, 0}, {1, 1}, {2, 4}, {3, 9}, {4, 16}}, 4, "1, 2 or 3"},
        // Every reading would have one value: refused at every degree.
        {"a line through three equal values", {{1.2, 5}, {1.3, 5}, {1.4, 5}}, 1, "the same value"},
        {"a parabola through three equal values", {{1.2, 5}, {1.3, 5}, {1.4, 5}}, 2, "the same value"},
        {"a cubic through four zeros", {{-1, 0}, {0, 0}, {1, 0}, {2, 0}}, 3, "the same value"},
        {"a line that the points leave flat", {{-1, 0}, {0, 1}, {1, 0}}, 1, "the same value"},
    };
    // With the 2.0 / 2.0009 row this pins where two volts stop counting as one input: 0.0009 apart
    // is one, 0.0013 apart is two.
    EXPECT_TRUE(fit_scale({{1.0, 2.0}, {1.0013, 3.0}}, 1, error)) << "half a code apart is two inputs: " << error;
    for (const auto& row : refused) {
        // `error` is reused across rows; each refusal must write its own message for the check
        // below.
        EXPECT_FALSE(fit_scale(row.points, row.degree, error)) << row.name;
        EXPECT_NE(error.find(row.says), std::string::npos) << row.name << ": " << error;
    }
}

// The cases of tests/data/trigger_cases.toml, which the Python package's tests read too.
const toml::table& trigger_cases() {
    // Parsed once on first use, then shared by both table readers and every instance of both
    // suites.
    static const toml::table cases = toml::parse_file(TRIGGER_CASES);
    return cases;
}

// Any word other than "above", "below" or "falling", an empty or misspelled one included, maps to
// rising.
TriggerSpec::Kind kind_of(const std::string& word) {
    return word == "above" ? TriggerSpec::Kind::above : word == "below" ? TriggerSpec::Kind::below
           : word == "falling"                                          ? TriggerSpec::Kind::falling
                                                                        : TriggerSpec::Kind::rising;
}

struct TriggerText {
    std::string name, text;
    int channel;
    std::string kind;
    double level;
    std::string words;
    // `channel` is -1 when the row gives none.
    std::string says;  // empty: good
};

std::vector<TriggerText> trigger_texts() {
    std::vector<TriggerText> rows;
    for (const toml::node& node : *trigger_cases()["parse"].as_array()) {
        const toml::table& c = *node.as_table();
        // The channel is read as a 64-bit integer, the type of -1LL, then narrowed to int.
        rows.push_back({c["name"].value_or(std::string()), c["text"].value_or(std::string()),
                        static_cast<int>(c["channel"].value_or(-1LL)), c["kind"].value_or(std::string()),
                        c["level"].value_or(0.0), c["words"].value_or(std::string()),
                        c["says"].value_or(std::string())});
    }
    return rows;
}

class TriggerTexts : public testing::TestWithParam<TriggerText> {};

TEST_P(TriggerTexts, ReadEachFormWordItForTheCapturesLineAndRefuseWhatIsNone) {
    const TriggerText& row = GetParam();
    std::string error;
    // Every row is read against the file's one shared bench, so channel names in a trigger resolve
    // against it.
    const auto b = parse_bench(trigger_cases()["bench"].value_or(std::string()), "b.toml", error);
    ASSERT_TRUE(b) << error;
    const auto t = parse_trigger(row.text, *b, error);
    if (!row.says.empty()) {
        EXPECT_FALSE(t) << row.text;
        EXPECT_NE(error.find(row.says), std::string::npos) << row.text << ": " << error;
        return;
    }
    ASSERT_TRUE(t) << row.text << ": " << error;
    EXPECT_EQ(t->channel, row.channel) << row.text;
    EXPECT_EQ(t->kind, kind_of(row.kind)) << row.text;
    // Compared exactly: the parsed level must equal the table's double to the last bit.
    EXPECT_EQ(t->level, row.level) << row.text;
    // trigger_words writes the trigger back out in words, using the bench for the channel's name.
    EXPECT_EQ(trigger_words(*t, *b), row.words) << row.text;
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerTexts, testing::ValuesIn(trigger_texts()),
                         morvante::test::row_name<testing::TestParamInfo<TriggerText>>);

struct TriggerFiring {
    std::string name, kind;
    double hysteresis;
    std::vector<double> values;
    std::vector<bool> held;
    std::string fires;
};

std::vector<TriggerFiring> trigger_firings() {
    std::vector<TriggerFiring> rows;
    for (const toml::node& node : *trigger_cases()["fires"].as_array()) {
        const toml::table& c = *node.as_table();
        TriggerFiring row{c["name"].value_or(std::string()), c["kind"].value_or(std::string()),
                          c["hysteresis"].value_or(0.0), {}, {}, c["fires"].value_or(std::string())};
        for (const toml::node& v : *c["values"].as_array())
            row.values.push_back(v.value_or(0.0));
        // A value with no entry in `held`, or a row with no `held` at all, counts as not held;
        // entries past the values are ignored.
        row.held.assign(row.values.size(), false);
        if (const toml::array* held = c["held"].as_array())
            for (std::size_t i = 0; i < held->size() && i < row.held.size(); ++i)
                row.held[i] = (*held)[i].value_or(false);
        rows.push_back(row);
    }
    return rows;
}

// Where each trigger fires over a run of values ('F' under the value that fires).
class TriggerFirings : public testing::TestWithParam<TriggerFiring> {};

TEST_P(TriggerFirings, FireOnTheirLevelOrEdgeAndArmAgainPastTheHysteresis) {
    const TriggerFiring& row = GetParam();
    TriggerSpec trigger;
    trigger.kind = kind_of(row.kind);
    // Every row uses level 1.0, so the table's values are written against it; `fires` has one
    // character per value.
    trigger.level = 1.0;
    trigger.hysteresis = row.hysteresis;
    TriggerWatch watch(trigger);
    std::string fired;
    for (std::size_t i = 0; i < row.values.size(); ++i)
        fired += watch.next(row.values[i], !row.held[i]) ? 'F' : '.';
    EXPECT_EQ(fired, row.fires);
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerFirings, testing::ValuesIn(trigger_firings()),
                         morvante::test::row_name<testing::TestParamInfo<TriggerFiring>>);

TEST(TriggerCases, AreThere) {
    // An empty or unreadable table would leave both parameterized suites with no instances and
    // nothing failing.
    EXPECT_GE(trigger_texts().size(), 12u) << TRIGGER_CASES;
    EXPECT_GE(trigger_firings().size(), 9u) << TRIGGER_CASES;
}

}  // namespace
