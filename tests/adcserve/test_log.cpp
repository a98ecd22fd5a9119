// adcserve's log lines: one that would pass longest_said is cut where a
// character ends, and says that it was cut; one that fits is said as it is.
#include "log.h"
#include "table_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace morvante::adcserve;

// Whether `text` is whole UTF-8: no character cut short, no stray byte.
bool whole_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t size = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        if (size == 0 || i + size > text.size())
            return false;
        for (std::size_t k = 1; k < size; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += size;
    }
    return true;
}

const std::string e_acute = "\xC3\xA9";          // é: 2 bytes
const std::string euro = "\xE2\x82\xAC";          // €: 3 bytes
const std::string face = "\xF0\x9F\x98\x80";      // U+1F600: 4 bytes
const std::size_t kept = longest_said - 3;        // the bytes before "..." where a line is cut

std::string a(std::size_t n) { return std::string(n, 'a'); }

std::string times(std::size_t n, const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += text;
    return out;
}

struct Cut {
    const char* name;
    std::string line;
    std::string said;
};

const Cut cuts[] = {
    {"a line that fits", a(longest_said), a(longest_said)},
    {"a line a byte too long", a(longest_said + 1), a(kept) + "..."},
    {"an e-acute across the cut", a(kept - 1) + e_acute + a(20), a(kept - 1) + "..."},
    {"an e-acute ending at the cut", a(kept - 2) + e_acute + a(20), a(kept - 2) + e_acute + "..."},
    {"a euro sign across the cut", a(kept - 2) + euro + a(20), a(kept - 2) + "..."},
    {"a four-byte character across the cut", a(kept - 3) + face + a(20), a(kept - 3) + "..."},
    {"a four-byte character beginning at the cut", a(kept) + face + a(20), a(kept) + "..."},
    // The trial's folder: a path of 'é's, one byte apart in length.
    {"a path of e-acutes, its cut inside one", "/rec-" + times(300, e_acute), "/rec-" + times(251, e_acute) + "..."},
    {"a path of e-acutes, its cut between two", "/rec-x" + times(300, e_acute), "/rec-x" + times(251, e_acute) + "..."},
    // Bytes that continue no character are cut where they fall: nothing
    // better can be made of them, and the line stays within its bound.
    {"stray continuation bytes", std::string(600, '\x80'), std::string(kept, '\x80') + "..."},
};

class LogLines : public testing::TestWithParam<Cut> {};

TEST_P(LogLines, AreCutWhereACharacterEndsAndSaySo) {
    const std::string said = said_line(GetParam().line);
    EXPECT_EQ(said, GetParam().said);
    EXPECT_LE(said.size(), longest_said);
    if (whole_utf8(GetParam().line)) {
        EXPECT_TRUE(whole_utf8(said)) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Log, LogLines, testing::ValuesIn(cuts), morvante::test::row_name<testing::TestParamInfo<Cut>>);

// say() writes the line cut as said_line cuts it, and its line end.
TEST(Log, SayWritesALongLineCutWhole) {
    const std::string folder = times(300, e_acute);
    testing::internal::CaptureStderr();
    say("adcserve: recording %s ended: %s", "run-20260101-000000.csv", ("/rec-" + folder).c_str());
    const std::string line = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_LE(line.size(), longest_said + 1);
    EXPECT_EQ(line.substr(line.size() - 4), "...\n");
    EXPECT_TRUE(whole_utf8(line)) << line;
    EXPECT_EQ(line, said_line("adcserve: recording run-20260101-000000.csv ended: /rec-" + folder) + "\n");
}

}  // namespace
