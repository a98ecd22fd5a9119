// The spreadsheet form: which separators a locale gives, the local time a
// spreadsheet reads, its rows and its sidecar; and the one-line text a note
// or a marker is cleaned to.
#include "common/text.h"
#include "recording/formats.h"
#include "recording/sheet.h"
#include "table_names.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace morvante::recording {
namespace {

using morvante::test::row_name;

// The first mark separates fields and the second is the decimal mark. A decimal comma is paired
// with ';' between fields, so that a value such as 12,5 stays in one cell.
const Separators comma{';', ','};
const Separators point{',', '.'};

// An environment variable set (or unset) for one test, restored after it.
class Setting {
public:
    // The old value, if there was one, is saved before anything changes. The destructor can then
    // restore either that value or the variable's absence.
    Setting(const char* name, const char* value) : name_(name) {
        if (const char* was = std::getenv(name))
            was_ = was;
        // A null value removes the variable instead of setting it to an empty string. The
        // empty_is_not_set row below depends on these two being different cases.
        value ? setenv(name, value, 1) : unsetenv(name);
        // tzset makes the C library read TZ again now, so local-time code called inside the test
        // sees the new zone at once.
        tzset();
    }
    ~Setting() {
        // Without tzset here, later tests in the same process would keep this test's zone.
        was_ ? setenv(name_, was_->c_str(), 1) : unsetenv(name_);
        tzset();
    }
    // A copy would restore the variable twice, and the second restore would undo whatever was set
    // in between.
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

private:
    // Only the caller's pointer is kept, so the name must live as long as the Setting does; every
    // use here passes a string literal.
    const char* name_;
    // This stays empty when the variable was unset before, and the destructor turns that back into
    // unset.
    std::optional<std::string> was_;
};

// ---- Which separators ----------------------------------------------------------

struct LocaleCase {
    std::string name;
    std::string locale;
    // Whether good_locale_name accepts the name. Every refused name in the table is paired with
    // the point.
    bool good;
    Separators separators;
};

class Locales : public testing::TestWithParam<LocaleCase> {};

TEST_P(Locales, GiveTheirLanguagesDecimalMarkUnlessTheRegionWritesAPoint) {
    const LocaleCase& c = GetParam();
    // Case is ignored by the checks: DE_ch.utf8 behaves like de_CH. A region can override its
    // language, so de_CH gives the point although de_DE gives the comma.
    EXPECT_EQ(good_locale_name(c.locale), c.good) << c.locale;
    EXPECT_EQ(separators_of(c.locale), c.separators) << c.locale;
}

// The rows accepted are a two- or three-letter language, an optional two-letter region, a codeset
// and an @modifier, plus C and POSIX. A dash, a three-letter region, digits, a path or C.UTF-8 are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Sheet, Locales,
    testing::Values(LocaleCase{"german", "de_DE", true, comma}, LocaleCase{"swiss_german", "de_CH", true, point},
                    LocaleCase{"french_utf8", "fr_FR.UTF-8", true, comma}, LocaleCase{"english", "en_US", true, point},
                    LocaleCase{"c", "C", true, point}, LocaleCase{"posix", "POSIX", true, point},
                    LocaleCase{"brazilian", "pt_BR", true, comma}, LocaleCase{"mexican", "es_MX", true, point},
                    LocaleCase{"swedish_modifier", "sv_SE@euro", true, comma},
                    LocaleCase{"language_alone", "fr", true, comma},
                    LocaleCase{"english_modifier", "en_US@euro", true, point},
                    LocaleCase{"other_case", "DE_ch.utf8", true, point},
                    LocaleCase{"three_letters", "kab_DZ", true, point},
                    LocaleCase{"swiss_italian_codeset", "it_CH.ISO-8859-1", true, point},
                    LocaleCase{"dash", "de-DE", false, point}, LocaleCase{"empty", "", false, point},
                    LocaleCase{"one_letter", "d", false, point}, LocaleCase{"word", "deutsch", false, point},
                    LocaleCase{"long_region", "de_DEU", false, point}, LocaleCase{"c_utf8", "C.UTF-8", false, point},
                    LocaleCase{"digits", "12_DE", false, point}, LocaleCase{"path", "../de_DE", false, point}),
    row_name<testing::TestParamInfo<LocaleCase>>);

struct EnvironmentCase {
    std::string name;
    const char* lc_all;
    const char* lc_numeric;
    const char* lang;
    Separators separators;
};

class Environments : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(Environments, TakeTheFirstOfLcAllLcNumericLangThatIsSet) {
    const EnvironmentCase& c = GetParam();
    // All three variables are set in every case, even to null, so the machine's own environment
    // cannot leak into a case. They are restored in reverse order when the Settings are destroyed.
    const Setting all("LC_ALL", c.lc_all), numeric("LC_NUMERIC", c.lc_numeric), lang("LANG", c.lang);
    // The first of LC_ALL, LC_NUMERIC and LANG that is non-empty decides. In numeric_before_lang,
    // en_US gives the point although LANG is de_DE. A chosen value that cannot be read, such as
    // C.UTF-8, gives the point rather than falling through to LANG.
    EXPECT_EQ(separators_here(), c.separators);
}

INSTANTIATE_TEST_SUITE_P(
    Sheet, Environments,
    testing::Values(EnvironmentCase{"none", nullptr, nullptr, nullptr, point},
                    EnvironmentCase{"lang_alone", nullptr, nullptr, "de_DE.UTF-8", comma},
                    EnvironmentCase{"numeric_before_lang", nullptr, "en_US.UTF-8", "de_DE.UTF-8", point},
                    EnvironmentCase{"all_before_the_rest", "fr_FR.UTF-8", "en_US.UTF-8", "en_US.UTF-8", comma},
                    EnvironmentCase{"c_before_lang", "C", nullptr, "de_DE.UTF-8", point},
                    EnvironmentCase{"empty_is_not_set", "", "", "de_DE", comma},
                    EnvironmentCase{"unreadable_gives_the_point", "C.UTF-8", nullptr, "de_DE", point}),
    row_name<testing::TestParamInfo<EnvironmentCase>>);

// ---- The local time -------------------------------------------------------------

std::chrono::system_clock::time_point utc(const char* text) {
    std::chrono::system_clock::time_point time;
    // On a failed parse the failure is reported with the text. The function still returns the
    // default time point, which is the clock's epoch.
    EXPECT_TRUE(utc_time(text, time)) << text;
    return time;
}

struct LocalTimeCase {
    std::string name;
    const char* start;
    // Elapsed seconds added to the start before the result is rounded; they can be negative.
    double seconds;
    char decimal;
    std::string local;
};

class LocalTimes : public testing::TestWithParam<LocalTimeCase> {};

TEST_P(LocalTimes, AreParisTimeToTheMillisecondRoundedHalfUp) {
    const LocalTimeCase& c = GetParam();
    // A fixed zone keeps the expected text independent of the machine running the test.
    const Setting tz("TZ", "Europe/Paris");
    // Worked example: the elapsed time is rounded to the microsecond, then to the millisecond half
    // up. 32.000000 s plus 12.0004996 s gives 44.000500, which rounds to 44,001. Minus 0.0005 s
    // gives 32,000, and minus 0.0015 s gives 31,999. The two October rows are an hour apart yet
    // print the same wall time, because no offset is written.
    EXPECT_EQ(local_time_text(utc(c.start), c.seconds, c.decimal), c.local);
}

// Europe/Paris: UTC+1 in winter, UTC+2 from 2026-03-29 01:00 UTC (02:00
// local jumps to 03:00) to 2026-10-25 01:00 UTC (03:00 local goes back to 02:00).
INSTANTIATE_TEST_SUITE_P(
    Sheet, LocalTimes,
    testing::Values(
        LocalTimeCase{"winter_comma", "2026-12-11T16:28:32.058126Z", 0, ',', "2026-12-11 17:28:32,058"},
        LocalTimeCase{"winter_point", "2026-12-11T16:28:32.058126Z", 0, '.', "2026-12-11 17:28:32.058"},
        LocalTimeCase{"half_a_millisecond_goes_up", "2026-12-11T16:28:32.057500Z", 0, ',', "2026-12-11 17:28:32,058"},
        LocalTimeCase{"just_under_half_goes_down", "2026-12-11T16:28:32.057499Z", 0, ',', "2026-12-11 17:28:32,057"},
        LocalTimeCase{"carry_into_the_second", "2026-12-11T16:28:32.999500Z", 0, ',', "2026-12-11 17:28:33,000"},
        LocalTimeCase{"carry_into_the_new_year", "2026-12-31T22:59:59.999700Z", 0, '.', "2027-01-01 00:00:00.000"},
        LocalTimeCase{"elapsed_to_the_microsecond_then_half_up", "2026-12-11T16:28:32.000000Z", 12.0004996, ',',
                      "2026-12-11 17:28:44,001"},
        LocalTimeCase{"before_time_zero", "2026-12-11T16:28:32.000000Z", -0.0005, ',', "2026-12-11 17:28:32,000"},
        LocalTimeCase{"before_time_zero_down", "2026-12-11T16:28:32.000000Z", -0.0015, ',', "2026-12-11 17:28:31,999"},
        LocalTimeCase{"summer", "2026-07-01T10:00:00.000000Z", 0, ',', "2026-07-01 12:00:00,000"},
        LocalTimeCase{"just_before_the_jump", "2026-03-29T00:59:59.400000Z", 0, ',', "2026-03-29 01:59:59,400"},
        LocalTimeCase{"jump_by_rounding", "2026-03-29T00:59:59.999600Z", 0, ',', "2026-03-29 03:00:00,000"},
        LocalTimeCase{"october_first_half_past_two", "2026-10-25T00:30:00.000000Z", 0, ',', "2026-10-25 02:30:00,000"},
        LocalTimeCase{"october_second_half_past_two", "2026-10-25T00:30:00.000000Z", 3600, ',',
                      "2026-10-25 02:30:00,000"}),
    row_name<testing::TestParamInfo<LocalTimeCase>>);

struct ZoneCase {
    std::string name;
    const char* tz;
    const char* start;
    std::string words;
};

class Zones : public testing::TestWithParam<ZoneCase> {};

TEST_P(Zones, AreNamedWithTheirOffsetAtTheStart) {
    const ZoneCase& c = GetParam();
    // A leading colon in TZ is accepted and dropped from the name, as the St_Johns row shows.
    const Setting tz("TZ", c.tz);
    // The offset is the one in force at the start instant. Paris gives +01:00 in December and
    // +02:00 in July, and St_Johns shows a negative half-hour offset.
    EXPECT_EQ(time_zone_words(utc(c.start)), c.words);
}

INSTANTIATE_TEST_SUITE_P(
    Sheet, Zones,
    testing::Values(ZoneCase{"paris_winter", "Europe/Paris", "2026-12-11T16:28:32.058126Z",
                             "Europe/Paris, UTC+01:00 at the start"},
                    ZoneCase{"paris_summer", "Europe/Paris", "2026-07-01T10:00:00.000000Z",
                             "Europe/Paris, UTC+02:00 at the start"},
                    ZoneCase{"colon_and_half_hours_west", ":America/St_Johns", "2026-12-11T16:28:32.000000Z",
                             "America/St_Johns, UTC-03:30 at the start"},
                    ZoneCase{"utc", "UTC", "2026-12-11T16:28:32.000000Z", "UTC, UTC+00:00 at the start"}),
    row_name<testing::TestParamInfo<ZoneCase>>);

// ---- A marker's cell --------------------------------------------------------------

struct CellCase {
    std::string name;
    std::string text;
    // The field separator, which decides whether the cell has to be quoted.
    char field;
    std::string cell;
};

class Cells : public testing::TestWithParam<CellCase> {};

TEST_P(Cells, AreNeverAFormulaAndQuotedWhereTheyHoldTheSeparator) {
    const CellCase& c = GetParam();
    // Worked example from the marker test below: with ';' as separator, =valve; opened gains a
    // leading apostrophe and double quotes.
    EXPECT_EQ(sheet_cell(c.text, c.field), c.cell);
}

// The cases of tests/data/sheet_cells.toml, which the Python package's tests
// read too: those of the spreadsheet form (Python's also plain CSV's).
std::vector<CellCase> cell_cases() {
    std::vector<CellCase> rows;
    // SHEET_CELLS is the path of the shared case file. A file without a "cell" array gives no
    // rows.
    const toml::table cases = toml::parse_file(SHEET_CELLS);
    if (const toml::array* all = cases["cell"].as_array())
        for (const toml::node& node : *all) {
            const toml::table& c = *node.as_table();
            // A missing key gives the empty string, which fails the one-character check below.
            const std::string separator = c["separator"].value_or(std::string());
            // Rows for plain CSV only, and rows with a longer or empty separator, are skipped
            // silently. A misspelt key therefore shrinks the suite instead of failing it.
            if (c["sheet"].value_or(false) && separator.size() == 1)
                rows.push_back({c["name"].value_or(std::string()), c["text"].value_or(std::string()), separator[0],
                                c["cell"].value_or(std::string())});
        }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Sheet, Cells, testing::ValuesIn(cell_cases()), row_name<testing::TestParamInfo<CellCase>>);

// ---- Rows and the sidecar ---------------------------------------------------------

Header a_header() {
    Header header;
    header.program_version = "1.1.0";
    header.library_path = "/usr/lib/libmorvanteportio.so.1";
    // In Paris winter this start reads 17:28:32,058, the base of every local time in the row
    // tests.
    header.start = utc("2026-12-11T16:28:32.058126Z");
    header.count = 10;
    header.interval_s = 0.5;
    // Two channels give the columns ch0_V and ch1_V, in this order.
    header.channels = {0, 1};
    return header;
}

schedule::Reading a_reading(double elapsed_s, float ch0, float ch1) {
    schedule::Reading r;
    r.elapsed_s = elapsed_s;
    // Volts follow the order of header.channels; NAN stands for a reading with no value.
    r.volts = {ch0, ch1};
    return r;
}

class SheetRows : public testing::Test {
protected:
    // Initialised before each test body and restored after it, so every row test runs in Paris
    // time.
    const Setting tz_{"TZ", "Europe/Paris"};
};

TEST_F(SheetRows, HaveTheLocalesSeparatorsAndAnEmptyCellWithoutAValue) {
    const Header header = a_header();
    const auto writer = make_sheet_writer(comma);
    // The data file's name shows up only in the sidecar, not in the text returned here.
    writer->into("run.csv");
    EXPECT_EQ(writer->begin(header), "time_local;elapsed_s;ch0_V;ch1_V\r\n");  // first, no mark: all ASCII
    // 12.5 s after .058126 is 44.558126, so the time reads 44,558. Elapsed time gets six decimals.
    // The float nearest 1.5e-05 prints with nine significant digits as 1,49999996e-05, and NaN
    // leaves the cell empty.
    EXPECT_EQ(writer->reading(header, a_reading(12.5, 1.5e-05f, NAN)),
              "2026-12-11 17:28:44,558;12,500000;1,49999996e-05;\r\n");
    EXPECT_EQ(writer->reading(header, a_reading(0, NAN, -3.30036116f)), "2026-12-11 17:28:32,058;0,000000;;-3,30036116\r\n");
    const auto dotted = make_sheet_writer(point);
    dotted->begin(header);
    // Trailing zeros are not written: 1.25 and -2 keep only the digits they need.
    EXPECT_EQ(dotted->reading(header, a_reading(12.5, 1.25f, -2)), "2026-12-11 17:28:44.558,12.500000,1.25,-2\r\n");
}

TEST_F(SheetRows, TakeTheMarkAndAMarkerColumnWhereTheRunTakesMarkers) {
    Header header = a_header();
    header.markers = true;
    header.channels = {1};
    const auto writer = make_sheet_writer(comma);
    // Unlike the header without markers, this one starts with the UTF-8 byte-order mark and ends
    // with a marker column.
    EXPECT_EQ(writer->begin(header), "\xEF\xBB\xBFtime_local;elapsed_s;ch1_V;marker\r\n");
    schedule::Reading r = a_reading(1, 2.5f, 0);
    // Only channel 1 is recorded, so the reading carries a single value.
    r.volts = {2.5f};
    r.marker = "=valve; opened";
    // The leading '=' gets an apostrophe so the cell is not a formula. The ';' inside forces
    // double quotes around the whole cell.
    EXPECT_EQ(writer->reading(header, r), "2026-12-11 17:28:33,058;1,000000;2,5;\"'=valve; opened\"\r\n");
    r.marker.clear();
    // An empty marker still leaves its cell, empty, at the end of the row.
    EXPECT_EQ(writer->reading(header, r), "2026-12-11 17:28:33,058;1,000000;2,5;\r\n");
}

TEST_F(SheetRows, OfATriggeredRunEndInTheTriggersZeroOrOne) {
    Header header = a_header();
    header.trigger = bench::TriggerSpec{};
    header.trigger->text = "ch0>1";
    const auto writer = make_sheet_writer(point);
    EXPECT_EQ(writer->begin(header), "time_local,elapsed_s,ch0_V,ch1_V,trigger\r\n");
    schedule::Reading r = a_reading(0, 1.5f, 0);
    r.trigger = true;
    // A reading that fired the trigger ends in 1 under the trigger column.
    EXPECT_EQ(writer->reading(header, r), "2026-12-11 17:28:32.058,0.000000,1.5,0,1\r\n");
}

// The plain CSV's '#' lines of the same header, CRLF.
std::vector<std::string> csv_comment_lines(const Header& header) {
    std::vector<std::string> lines;
    const std::string text = make_writer(Format::csv)->begin(header);
    // Each line ended by '\n' is taken without that character, and one starting with '#' is kept
    // with CRLF instead. A last line without '\n' is never looked at.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        if (text[at] == '#')
            lines.push_back(text.substr(at, end - at) + "\r\n");
    return lines;
}

TEST_F(SheetRows, SidecarHasTheCsvCommentLinesWithTheZoneTheDataAndTheColumns) {
    Header header = a_header();
    header.note = "calibration run";
    header.part = 2;
    const auto writer = make_sheet_writer(comma);
    writer->into("run-2026-12-11.csv");
    writer->begin(header);
    std::vector<std::string> expected = csv_comment_lines(header);
    // The zone line is inserted right after the start line. This check stops the test before the
    // insert if the CSV header's line order changes.
    ASSERT_EQ(expected[3], "# start: 2026-12-11T16:28:32.058126Z\r\n");
    expected.insert(expected.begin() + 4, "# time zone: Europe/Paris, UTC+01:00 at the start\r\n");
    expected.push_back("# data: run-2026-12-11.csv; fields separated by ';', decimal comma; time_local in local time, "
                       "milliseconds; UTF-8, CRLF\r\n");
    // The sidecar names the plain CSV's time_utc column, not the sheet's time_local.
    expected.push_back("# columns: time_utc,elapsed_s,ch0_V,ch1_V\r\n");
    std::string joined;
    for (const std::string& line : expected)
        joined += line;
    // take_meta hands over the pending sidecar text and empties it, which the next line checks.
    EXPECT_EQ(writer->take_meta(), joined);
    EXPECT_EQ(writer->take_meta(), "");  // once
    EXPECT_NE(joined.find("# note: calibration run\r\n"), std::string::npos);

    const auto dotted = make_sheet_writer(point);
    dotted->into("run.csv");
    dotted->begin(a_header());
    // The point form describes ',' between fields and a decimal point.
    EXPECT_NE(dotted->take_meta().find("# data: run.csv; fields separated by ',', decimal point;"), std::string::npos);
}

TEST_F(SheetRows, SidecarTakesCaptureSummaryAndContinuedLinesAndTheDataFileNone) {
    Header header = a_header();
    header.trigger = bench::TriggerSpec{};
    header.trigger->text = "ch0>1";
    const auto writer = make_sheet_writer(comma);
    const auto csv = make_writer(Format::csv);
    writer->begin(header);
    // This discards the header's sidecar lines, so later checks see only the new text.
    writer->take_meta();
    writer->reading(header, a_reading(0, 1, 1));
    writer->reading(header, a_reading(1, 1, 1));
    Capture c;
    c.number = 2;
    c.zero = header.start;
    c.run_s = 1.5;
    std::string line = csv->capture(header, c);
    // The plain CSV capture line without its final newline; the sidecar appends the row it starts
    // at, then CRLF.
    line.pop_back();
    // For the sheet form the capture goes only to the sidecar; nothing is written into the data
    // rows.
    EXPECT_EQ(writer->capture(header, c), "");
    // Data rows are counted from 1 without the header line. After two readings the capture points
    // at the next row, 3.
    EXPECT_EQ(writer->take_meta(), line + "; from row 3\r\n");  // after the two rows above it
    EXPECT_EQ(writer->continued(header, "run-2.csv"), "");
    EXPECT_EQ(writer->take_meta(), "# continued in: run-2.csv\r\n");
    schedule::Totals totals;
    totals.taken = 2;
    std::string summary = csv->end(header, totals);
    // Only the last character, expected to be '\n', is swapped for CRLF.
    summary.replace(summary.size() - 1, 1, "\r\n");
    EXPECT_EQ(writer->end(header, totals), "");
    EXPECT_EQ(writer->take_meta(), summary);
    // Calling begin again starts the count over, so a capture before any reading points at row 1.
    writer->begin(header);  // a new part counts its rows from 1
    writer->take_meta();
    writer->capture(header, c);
    EXPECT_NE(writer->take_meta().find("; from row 1\r\n"), std::string::npos);
}

// ---- A line of text cleaned for a recording -----------------------------------------

struct CleanCase {
    std::string name;
    std::string text;
    // A limit in bytes. The cut never splits a UTF-8 character, so the result can be shorter than
    // the limit.
    std::size_t max_bytes;
    std::string clean;
};

class CleanLines : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanLines, HoldNoControlCharacterNoBadUtf8AndNoHalfCharacter) {
    const CleanCase& c = GetParam();
    EXPECT_EQ(text::clean_line(c.text, c.max_bytes), c.clean);
}

// Each C1 control, U+0080 to U+009F, becomes a single space although it takes two bytes. Invalid
// sequences instead give one '?' per byte.
INSTANTIATE_TEST_SUITE_P(
    Text, CleanLines,
    testing::Values(CleanCase{"plain", "valve opened", 1000, "valve opened"},
                    CleanCase{"line_breaks_and_tab", "a\r\nb\tc", 1000, "a  b c"},
                    CleanCase{"nul_and_delete", std::string("a\0b\x7f", 4), 1000, "a b "},
                    // C1: U+009B is the 8-bit CSI ("\x9b" "2J" clears a terminal);
                    // U+0080 and U+009F its ends; U+00A0, just past, is text.
                    CleanCase{"c1_controls", "a\xc2\x9b" "2J\xc2\x80" "b\xc2\x9f" "c\xc2\xa0" "d", 1000,
                              "a 2J b c\xc2\xa0" "d"},
                    CleanCase{"utf8_kept", "Ventil geöffnet €𝄞", 1000, "Ventil geöffnet €𝄞"},
                    CleanCase{"stray_continuation", "a\x80z", 1000, "a?z"},
                    CleanCase{"latin1_byte", "caf\xe9", 1000, "caf?"},
                    CleanCase{"overlong_slash", "\xc0\xaf", 1000, "??"},
                    CleanCase{"overlong_three_bytes", "\xe0\x80\xaf", 1000, "???"},
                    CleanCase{"surrogate", "\xed\xa0\x80", 1000, "???"},
                    CleanCase{"past_the_last_character", "\xf4\x90\x80\x80", 1000, "????"},
                    CleanCase{"cut_short_at_the_end", "ok\xe2\x82", 1000, "ok??"},
                    CleanCase{"cut_at_a_characters_end", "\xc3\xa9\xc3\xa9\xc3\xa9", 5, "\xc3\xa9\xc3\xa9"},
                    CleanCase{"cut_exactly", "abcde", 5, "abcde"},
                    CleanCase{"cut_ascii", "abcdef", 5, "abcde"},
                    CleanCase{"cut_four_byte_character_whole", "a\xf0\x9d\x84\x9e", 4, "a"}),
    row_name<testing::TestParamInfo<CleanCase>>);

}  // namespace
}  // namespace morvante::recording
