// The tools' one reading of a number an option is given
// (common/option_number.h), which adcserve's options and adcread's follow:
// a table of texts, each taken with its value or refused.
#include "common/option_number.h"
#include "table_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using morvante::options::NumberBounds;

// Both bounds are taken: "1e-1" reads as 0.1 and "10000000" as 1e7, while "0.09" and "10000001"
// are refused.
const NumberBounds seconds{0.1, 1e7};
// With the third field set, a fraction or exponent is refused even when it makes a whole number
// ("5.0", "1e2"). Leading zeros are taken ("0064" gives 64), a plus sign is refused, and "0" falls
// below the low bound of 1.
const NumberBounds count{1, 1000, true};
// With the fourth field set, zero is taken however it is written ("0", "0.0e0"), though it is
// below 0.001. Other values under 0.001 are still refused.
const NumberBounds off_or_seconds{0.001, 60, false, true};
// A rate, 1/3600 to 100000 a second: held to its interval's bounds.
const NumberBounds rate{1 / 3600.0, 1e5, false, false, true};

// One row of the table. Value is checked only when taken is true, so refused rows carry 0 there.
struct Text {
    const char* name;
    std::string text;
    NumberBounds bounds;
    bool taken;
    double value;  // where taken
};

const Text texts[] = {
    {"a decimal", "2.5", seconds, true, 2.5},
    {"an exponent", "1e3", seconds, true, 1000},
    {"a negative exponent at the low bound", "1e-1", seconds, true, 0.1},
    {"the high bound", "10000000", seconds, true, 1e7},
    {"past the high bound", "10000001", seconds, false, 0},
    {"below the low bound", "0.09", seconds, false, 0},
    {"a minus sign", "-5", seconds, false, 0},
    {"nan", "nan", seconds, false, 0},
    {"NaN", "NaN", seconds, false, 0},
    {"inf", "inf", seconds, false, 0},
    {"an exponent past a double", "1e400", seconds, false, 0},
    {"hexadecimal", "0x10", seconds, false, 0},
    {"a decimal comma", "1,5", seconds, false, 0},
    {"a blank before", " 5", seconds, false, 0},
    {"a second word", "5 s", seconds, false, 0},
    {"a second point", "1.2.3", seconds, false, 0},
    {"nothing", "", seconds, false, 0},
    {"a count", "64", count, true, 64},
    {"a count with leading zeros", "0064", count, true, 64},
    {"a count with a fraction of zero", "5.0", count, false, 0},
    {"a count in an exponent", "1e2", count, false, 0},
    {"a count with a plus sign", "+5", count, false, 0},
    {"a count of zero", "0", count, false, 0},
    {"a count of more digits than a long long", "99999999999999999999999", count, false, 0},
    {"zero where zero is off", "0", off_or_seconds, true, 0},
    {"zero written otherwise where zero is off", "0.0e0", off_or_seconds, true, 0},
    {"below the bounds where zero is off", "0.0001", off_or_seconds, false, 0},
    {"the highest rate, whose interval is the shortest exactly", "100000", rate, true, 1e5},
    {"a rate past it", "100001", rate, false, 0},
    {"the lowest rate", "0.0002777777777777778", rate, true, 1 / 3600.0},
    {"a rate of zero", "0", rate, false, 0},
};

class OptionNumbers : public testing::TestWithParam<Text> {};

TEST_P(OptionNumbers, AreTakenInDecimalWithinTheirBoundsAndNothingElseIs) {
    const Text& t = GetParam();
    // Starting at -1 means a row expecting 0 passes only if read_number wrote the value.
    double value = -1;
    // Streaming the text names the row that failed.
    EXPECT_EQ(morvante::options::read_number(t.text, t.bounds, value), t.taken) << t.text;
    if (t.taken) {
        EXPECT_EQ(value, t.value) << t.text;
    }
}

// Each row of texts runs as its own test case.
INSTANTIATE_TEST_SUITE_P(Options, OptionNumbers, testing::ValuesIn(texts),
                         morvante::test::row_name<testing::TestParamInfo<Text>>);

}  // namespace
