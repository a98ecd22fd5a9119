// How adcread reads --split-every, names the parts of a run, and writes the
// line that ends one part and the header of the next.
#include "recording/formats.h"
#include "recording/parts.h"
#include "table_names.h"

#include <gtest/gtest.h>

// This is set before the include so that toml++ sees it when the header is read.
#define TOML_ENABLE_WINDOWS_COMPAT 0
#include <toml++/toml.h>

#include <chrono>
#include <string>
#include <vector>

namespace morvante::recording {
namespace {

using morvante::test::row_name;

// The cases of tests/data/split_cases.toml, which the Python package's tests
// read too: each [[split]] given as text (adcread's option is text), each
// [[name]], each [[span]].
toml::table the_cases() { return toml::parse_file(SPLIT_CASES); }

// A missing key, or one that is not an array, gives no rows.
std::vector<const toml::table*> rows_of(const toml::table& cases, const char* kind) {
    std::vector<const toml::table*> rows;
    if (const toml::array* all = cases[kind].as_array())
        for (const toml::node& node : *all)
            rows.push_back(node.as_table());
    return rows;
}

struct SplitCase {
    std::string name;
    std::string given;
    bool valid;
    double seconds;
    long long bytes;
    std::string words;
};

std::vector<SplitCase> split_cases() {
    // Each loader keeps its own static copy, so the file is parsed once per loader.
    static const toml::table cases = the_cases();
    std::vector<SplitCase> rows;
    // Entries whose "given" is not a string are skipped.
    for (const toml::table* c : rows_of(cases, "split"))
        if ((*c)["given"].is_string())
            rows.push_back({(*c)["name"].value_or(std::string()), (*c)["given"].value_or(std::string()),
                            (*c)["valid"].value_or(false), (*c)["seconds"].value_or(0.0),
                            (*c)["bytes"].value_or(0LL), (*c)["words"].value_or(std::string())});
    return rows;
}

class SplitRules : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitRules, ReadAsAdcreadSaysTheyAre) {
    const SplitCase& c = GetParam();
    const std::optional<SplitRule> rule = split_rule(c.given);
    // ASSERT stops here, so the fields of a rule are only compared when the case expects one.
    ASSERT_EQ(rule.has_value(), c.valid) << c.given;
    if (rule) {
        EXPECT_DOUBLE_EQ(rule->seconds, c.seconds);
        EXPECT_EQ(rule->bytes, c.bytes);
        EXPECT_EQ(split_words(*rule), c.words);
    }
}

INSTANTIATE_TEST_SUITE_P(Split, SplitRules, testing::ValuesIn(split_cases()),
                         row_name<testing::TestParamInfo<SplitCase>>);

struct NameCase {
    std::string name;
    std::string asked;
    long long number;
    std::string part;
};

std::vector<NameCase> name_cases() {
    static const toml::table cases = the_cases();
    std::vector<NameCase> rows;
    for (const toml::table* c : rows_of(cases, "name"))
        rows.push_back({(*c)["name"].value_or(std::string()), (*c)["asked"].value_or(std::string()),
                        (*c)["number"].value_or(0LL), (*c)["part"].value_or(std::string())});
    return rows;
}

class PartNames : public testing::TestWithParam<NameCase> {};

TEST_P(PartNames, CarryTheStartAndTheNumberBeforeTheExtension) {
    const NameCase& c = GetParam();
    static const toml::table cases = the_cases();
    // Every name case shares the start from names.start_ms. If that key is missing the start is 0
    // ms, the clock's epoch.
    const auto start = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(cases["names"]["start_ms"].value_or(0LL)));
    EXPECT_EQ(part_name(c.asked, start, c.number), c.part);
}

INSTANTIATE_TEST_SUITE_P(Parts, PartNames, testing::ValuesIn(name_cases()), row_name<testing::TestParamInfo<NameCase>>);

TEST(PartCases, AreThere) {
    EXPECT_GE(split_cases().size(), 20u) << SPLIT_CASES;
    EXPECT_GE(name_cases().size(), 8u) << SPLIT_CASES;
}

struct SpanCase {
    std::string name;
    std::string rule;
    double elapsed_s;
    long long span;
};

std::vector<SpanCase> span_cases() {
    static const toml::table cases = the_cases();
    std::vector<SpanCase> rows;
    for (const toml::table* c : rows_of(cases, "span"))
        rows.push_back({(*c)["name"].value_or(std::string()), (*c)["rule"].value_or(std::string()),
                        (*c)["elapsed"].value_or(0.0), (*c)["span"].value_or(-1LL)});
    return rows;
}

class PartSpans : public testing::TestWithParam<SpanCase> {};

TEST_P(PartSpans, CountFromTheRunsStart) {
    const SpanCase& c = GetParam();
    const std::optional<SplitRule> rule = split_rule(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(span_of(*rule, c.elapsed_s), c.span);
}

INSTANTIATE_TEST_SUITE_P(Spans, PartSpans, testing::ValuesIn(span_cases()), row_name<testing::TestParamInfo<SpanCase>>);

TEST(PartLines, SayTheirNumberAndNameTheNext) {
    Header header;
    header.program_version = "9";
    header.library_path = "lib";
    // A part number above zero makes both forms name the part in their header.
    header.part = 2;
    const auto csv = make_writer(Format::csv);
    EXPECT_NE(csv->begin(header).find("\n# part: 2\n"), std::string::npos);
    // continued writes the one line that closes a part and names the file that follows it.
    EXPECT_EQ(csv->continued(header, "run-x-000003.csv"), "# continued in: run-x-000003.csv\n");
    const auto jsonl = make_writer(Format::jsonl);
    EXPECT_NE(jsonl->begin(header).find(", \"part\": 2, "), std::string::npos);
    EXPECT_EQ(jsonl->continued(header, "run-x-000003.jsonl"), "{\"continued_in\": \"run-x-000003.jsonl\"}\n");
    // 0 here stands for a run that is not split.
    header.part = 0;  // a run that is not split says nothing of parts
    EXPECT_EQ(csv->begin(header).find("part"), std::string::npos);
    EXPECT_EQ(jsonl->begin(header).find("part"), std::string::npos);
}

}  // namespace
}  // namespace morvante::recording
