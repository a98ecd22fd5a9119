// How adcread reads --split-every, names the parts of a run, and writes the
// line that ends one part and the header of the next.
#include "formats.h"
#include "parts.h"
#include "table_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace morvante::adcread {
namespace {

using morvante::test::row_name;

struct SplitCase {
    const char* name;
    const char* given;
    bool valid;
    double seconds;
    long long bytes;
};

const SplitCase split_cases[] = {
    {"seconds", "2s", true, 2.0, 0},
    {"a fraction of an hour", "1.5h", true, 5400.0, 0},
    {"a day", "1d", true, 86400.0, 0},
    {"minutes, short", "90m", true, 5400.0, 0},
    {"minutes, long", "10min", true, 600.0, 0},
    {"milliseconds", "250ms", true, 0.25, 0},
    {"upper case", "1H", true, 3600.0, 0},
    {"megabytes, decimal", "100MB", true, 0.0, 100000000},
    {"kibibytes", "64KiB", true, 0.0, 65536},
    {"gibibytes", "1GiB", true, 0.0, 1073741824},
    {"the smallest size", "1kB", true, 0.0, 1000},
    {"no unit", "100", false, 0, 0},
    {"no number", "h", false, 0, 0},
    {"a sign", "-1h", false, 0, 0},
    {"a space", "1 h", false, 0, 0},
    {"an unknown unit", "3w", false, 0, 0},
    {"zero", "0s", false, 0, 0},
    {"shorter than a millisecond", "0.5ms", false, 0, 0},
    {"smaller than a kilobyte", "999B", false, 0, 0},
    {"two points", "1.2.3s", false, 0, 0},
    {"empty", "", false, 0, 0},
};

class SplitRules : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitRules, ReadAsAdcreadSaysTheyAre) {
    const SplitCase& c = GetParam();
    const std::optional<SplitRule> rule = split_rule(c.given);
    ASSERT_EQ(rule.has_value(), c.valid) << c.given;
    if (rule) {
        EXPECT_DOUBLE_EQ(rule->seconds, c.seconds);
        EXPECT_EQ(rule->bytes, c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Split, SplitRules, testing::ValuesIn(split_cases), row_name<testing::TestParamInfo<SplitCase>>);

struct NameCase {
    const char* name;
    const char* asked;
    long long number;
    const char* part;
};

const NameCase name_cases[] = {
    {"beside the extension", "run.csv", 1, "run-20261213T035521Z-000001.csv"},
    {"in a folder", "/data/logs/run.jsonl", 42, "/data/logs/run-20261213T035521Z-000042.jsonl"},
    {"a Windows folder", "C:\\logs\\run.csv", 2, "C:\\logs\\run-20261213T035521Z-000002.csv"},
    {"no extension", "run", 3, "run-20261213T035521Z-000003"},
    {"a dot in the folder only", "/data.d/run", 1, "/data.d/run-20261213T035521Z-000001"},
    {"a hidden file", ".run", 1, ".run-20261213T035521Z-000001"},
    {"two dots", "run.2026.csv", 1, "run.2026-20261213T035521Z-000001.csv"},
    {"past six digits", "run.csv", 1234567, "run-20261213T035521Z-1234567.csv"},
};

class PartNames : public testing::TestWithParam<NameCase> {};

TEST_P(PartNames, CarryTheStartAndTheNumberBeforeTheExtension) {
    const NameCase& c = GetParam();
    // 2026-12-13T03:55:21.750Z: the name keeps the second, as the start line says it.
    const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797134121750LL));
    EXPECT_EQ(part_name(c.asked, start, c.number), c.part);
}

INSTANTIATE_TEST_SUITE_P(Parts, PartNames, testing::ValuesIn(name_cases), row_name<testing::TestParamInfo<NameCase>>);

TEST(PartSpans, CountFromTheRunsStart) {
    const SplitRule every_two{2.0, 0};
    EXPECT_EQ(span_of(every_two, 0.0), 0);
    EXPECT_EQ(span_of(every_two, 1.999999), 0);
    EXPECT_EQ(span_of(every_two, 2.0), 1);
    EXPECT_EQ(span_of(every_two, 4.5), 2);
    EXPECT_EQ(span_of(SplitRule{0.0, 1000}, 1e6), 0);  // a split by size has one span
}

TEST(PartLines, SayTheirNumberAndNameTheNext) {
    Header header;
    header.program_version = "9";
    header.library_path = "lib";
    header.part = 2;
    const auto csv = make_writer(Format::csv);
    EXPECT_NE(csv->begin(header).find("\n# part: 2\n"), std::string::npos);
    EXPECT_EQ(csv->continued(header, "run-x-000003.csv"), "# continued in: run-x-000003.csv\n");
    const auto jsonl = make_writer(Format::jsonl);
    EXPECT_NE(jsonl->begin(header).find(", \"part\": 2, "), std::string::npos);
    EXPECT_EQ(jsonl->continued(header, "run-x-000003.jsonl"), "{\"continued_in\": \"run-x-000003.jsonl\"}\n");
    header.part = 0;  // a run that is not split says nothing of parts
    EXPECT_EQ(csv->begin(header).find("part"), std::string::npos);
    EXPECT_EQ(jsonl->begin(header).find("part"), std::string::npos);
}

}  // namespace
}  // namespace morvante::adcread
