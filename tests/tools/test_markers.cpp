// Markers (--markers): how a given text is cleaned for a row, how the ones
// given before a row are joined, the queue that holds them for the reading
// thread, how each form writes them; and that a run without --markers writes
// the very bytes it wrote before markers existed.
#include "common/facts.h"
#include "common/text.h"
#include "recording/formats.h"
#include "recording/markers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace morvante::recording {
namespace {

// Tests how markers are handled: clean_line on a table of given texts and byte bounds, how
// marker_text joins the markers for one row, the bounded MarkerQueue, and each Format's writer.
// The helper written drives a writer through begin, one reading per marker string and end. It adds
// each non-empty marker to header.marked along the way, so end can list them. One test pins the
// output of a run without markers to exact bytes. Another compares, with markers on, the lines
// from the column heading on. The last checks how markers past the list are counted.
struct CleanCase {
    const char* name;
    std::string given;
    // This is the most bytes the cleaned text may hold. The cut cases show that a character which
    // would cross the bound is dropped whole.
    std::size_t bound;
    std::string cleaned;
};

const CleanCase clean_cases[] = {
    {"plain", "valve opened", 200, "valve opened"},
    {"line_ends_and_tabs_become_spaces", "a\r\nb\tc", 200, "a  b c"},
    {"delete_becomes_a_space", "a\x7f" "b", 200, "a b"},
    {"accents_kept", "d\xC3\xA9" "bit \xE2\x82\xAC", 200, "d\xC3\xA9" "bit \xE2\x82\xAC"},
    {"latin1_byte_becomes_a_mark", "d\xE9" "bit", 200, "d?bit"},
    {"stray_continuation", "\x80" "a", 200, "?a"},
    {"overlong_slash", "\xC0\xAF", 200, "??"},
    {"surrogate", "\xED\xA0\x80", 200, "???"},
    {"past_the_last_code_point", "\xF4\x90\x80\x80", 200, "????"},
    {"character_cut_short_at_the_end", "ab\xE2\x82", 200, "ab??"},
    {"cut_at_the_bound", "abcdef", 4, "abcd"},
    {"cut_before_a_character_that_straddles_the_bound", "abc\xE2\x82\xAC", 5, "abc"},
    {"four_byte_character_fits_exactly", "a\xF0\x9F\x98\x80", 5, "a\xF0\x9F\x98\x80"},
    {"empty", "", 200, ""},
};

// EXPECT inside the loop lets every case run even after one fails, and the stream names the case
// that failed.
TEST(Markers, AreCleanedToOneLineOfWellFormedText) {
    for (const CleanCase& c : clean_cases)
        EXPECT_EQ(text::clean_line(c.given, c.bound), c.cleaned) << c.name;
}

TEST(Markers, GivenBeforeOneRowAreJoinedAndCutEachToTheBound) {
    EXPECT_EQ(marker_text({}), "");
    // The empty marker is dropped from the join and the newline becomes a space.
    EXPECT_EQ(marker_text({"a", "", "b\nc"}), "a | b c");
    const std::string long_text(3 * facts::longest_marker_bytes, 'x');
    // Each marker is cut to the bound before the join, so the joined text may exceed it:
    // longest_marker_bytes x's, then " | y".
    EXPECT_EQ(marker_text({long_text, "y"}), std::string(facts::longest_marker_bytes, 'x') + " | y");
}

TEST(Markers, WaitInABoundedQueueThatATakeEmpties) {
    MarkerQueue queue;
    // This fills the queue to exactly its capacity.
    for (std::size_t i = 0; i < MarkerQueue::most_queued; ++i)
        ASSERT_TRUE(queue.push(std::to_string(i)));
    testing::internal::CaptureStderr();
    // Pushes past capacity are refused. The warning on stderr is given once for the whole run of
    // refusals, hence the single newline.
    EXPECT_FALSE(queue.push("one too many"));
    EXPECT_FALSE(queue.push("and another"));
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;  // said once
    // take returns everything in push order and empties the queue, after which a push is accepted
    // again.
    const std::vector<std::string> taken = queue.take();
    ASSERT_EQ(taken.size(), MarkerQueue::most_queued);
    EXPECT_EQ(taken.front(), "0");
    EXPECT_EQ(taken.back(), std::to_string(MarkerQueue::most_queued - 1));
    EXPECT_TRUE(queue.take().empty());
    EXPECT_TRUE(queue.push("after"));
}

// A run's first lines, a row with a marker and one without, and its end,
// as `format` writes them.
std::string written(Format format, Header header, const std::vector<std::string>& markers) {
    // header is taken by value, so the markers appended to marked stay within this call.
    const std::unique_ptr<Writer> writer = make_writer(format);
    std::string text = writer->begin(header);
    double elapsed = 0;
    for (const std::string& marker : markers) {
        schedule::Reading r;
        r.elapsed_s = elapsed;
        r.volts = {1.25f, -0.5f};
        r.marker = marker;
        text += writer->reading(header, r);
        if (!marker.empty())
            header.marked.push_back({elapsed, marker});
        elapsed += 0.5;
    }
    schedule::Totals totals;
    totals.taken = static_cast<long long>(markers.size());
    // After the last row, elapsed has moved on by 0.5 s, so two rows give "in 1.0 s" and three
    // give 1.5 s.
    totals.seconds = elapsed;
    return text + writer->end(header, totals);
}

Header a_header() {
    Header h;
    h.program_version = "1.1.0";
    h.library_path = "/lib/made-up.so";
    // A fixed start makes the time_utc column repeatable, with each row 0.5 s after the last.
    h.start = std::chrono::system_clock::time_point(std::chrono::seconds(1797005712));  // 2026-12-11T16:15:12Z
    h.channels = {0, 1};
    return h;
}

// What these forms wrote before markers existed: a run without --markers
// writes them still, byte for byte.
TEST(Markers, LeaveARunWithoutThemAsItWas) {
    // Two empty markers with header.markers left false give rows with no marker column.
    const std::vector<std::string> rows = {"", ""};
    EXPECT_EQ(written(Format::csv, a_header(), rows),
              "# adcread 1.1.0\n# card: the real card's library\n# library: /lib/made-up.so\n"
              "# start: 2026-12-11T16:15:12.000000Z\n# conversions per reading: 10\n# interval: 1 s\n# unit: V\n"
              "time_utc,elapsed_s,ch0_V,ch1_V\n"
              "2026-12-11T16:15:12.000000Z,0.000000,1.25,-0.5\n"
              "2026-12-11T16:15:12.500000Z,0.500000,1.25,-0.5\n"
              "# summary: 2 readings taken, 0 skipped, 0 late (worst 0.0 ms), 0 without a value, in 1.0 s\n");
    EXPECT_EQ(written(Format::jsonl, a_header(), rows),
              "{\"adcread\": \"1.1.0\", \"simulated\": false, \"library\": \"/lib/made-up.so\", \"start\": "
              "\"2026-12-11T16:15:12.000000Z\", \"conversions_per_reading\": 10, \"interval_s\": 1, \"unit\": \"V\", "
              "\"channels\": [0, 1]}\n"
              "{\"time_utc\": \"2026-12-11T16:15:12.000000Z\", \"elapsed_s\": 0.000000, \"ch0_V\": 1.25, \"ch1_V\": -0.5}\n"
              "{\"time_utc\": \"2026-12-11T16:15:12.500000Z\", \"elapsed_s\": 0.500000, \"ch0_V\": 1.25, \"ch1_V\": -0.5}\n"
              "{\"summary\": {\"taken\": 2, \"skipped\": 0, \"late\": 0, \"worst_late_s\": 0.000000, \"without_value\": 0, "
              "\"seconds\": 1.000000, \"stopped_by_ctrl_c\": false, \"stopped_by\": null}}\n");
    // The table form writes no header lines above the column heading and no summary line.
    EXPECT_EQ(written(Format::table, a_header(), rows),
              "time (UTC)                  elapsed (s)     ch0 (V)     ch1 (V)\n"
              "2026-12-11T16:15:12.000000Z       0.000     +1.2500     -0.5000\n"
              "2026-12-11T16:15:12.500000Z       0.500     +1.2500     -0.5000\n");
}

struct FormCase {
    const char* name;
    Format format;
    std::string expected;  // the lines from the column heading on
};

// A marker with a comma and quotes, one without, a row without one.
const FormCase form_cases[] = {
    {"csv", Format::csv,
     "time_utc,elapsed_s,ch0_V,ch1_V,marker\n"
     "2026-12-11T16:15:12.000000Z,0.000000,1.25,-0.5,\"valve, \"\"A\"\"\"\n"
     "2026-12-11T16:15:12.500000Z,0.500000,1.25,-0.5,\n"
     "2026-12-11T16:15:13.000000Z,1.000000,1.25,-0.5,a;b | =c\n"
     "# marker at 0.000000 s: valve, \"A\"\n"
     "# marker at 1.000000 s: a;b | =c\n"
     "# summary: 3 readings taken, 0 skipped, 0 late (worst 0.0 ms), 0 without a value, in 1.5 s; 2 markers\n"},
    {"jsonl", Format::jsonl,
     "{\"time_utc\": \"2026-12-11T16:15:12.000000Z\", \"elapsed_s\": 0.000000, \"ch0_V\": 1.25, \"ch1_V\": -0.5, "
     "\"marker\": \"valve, \\\"A\\\"\"}\n"
     "{\"time_utc\": \"2026-12-11T16:15:12.500000Z\", \"elapsed_s\": 0.500000, \"ch0_V\": 1.25, \"ch1_V\": -0.5}\n"
     "{\"time_utc\": \"2026-12-11T16:15:13.000000Z\", \"elapsed_s\": 1.000000, \"ch0_V\": 1.25, \"ch1_V\": -0.5, "
     "\"marker\": \"a;b | =c\"}\n"
     "{\"summary\": {\"taken\": 3, \"skipped\": 0, \"late\": 0, \"worst_late_s\": 0.000000, \"without_value\": 0, "
     "\"seconds\": 1.500000, \"stopped_by_ctrl_c\": false, \"stopped_by\": null, \"markers\": [{\"elapsed_s\": "
     "0.000000, \"text\": \"valve, \\\"A\\\"\"}, {\"elapsed_s\": 1.000000, \"text\": \"a;b | =c\"}]}}\n"},
    {"table", Format::table,
     "time (UTC)                  elapsed (s)     ch0 (V)     ch1 (V)  marker\n"
     "2026-12-11T16:15:12.000000Z       0.000     +1.2500     -0.5000  valve, \"A\"\n"
     "2026-12-11T16:15:12.500000Z       0.500     +1.2500     -0.5000\n"
     "2026-12-11T16:15:13.000000Z       1.000     +1.2500     -0.5000  a;b | =c\n"},
};

TEST(Markers, AreWrittenOnTheirRowsAndListedAtTheEndInEachForm) {
    Header header = a_header();
    header.markers = true;
    for (const FormCase& c : form_cases) {
        // The first marker's comma and quotes exercise csv quoting, where quotes are doubled, and
        // json escaping. The third marker passes ';', '|' and '=' through unchanged.
        const std::string text = written(c.format, header, {"valve, \"A\"", "", "a;b | =c"});
        // jsonl's begin is one line, so the comparison starts after its first newline. The other
        // forms start at the "time" column heading.
        const std::size_t from = c.format == Format::jsonl ? text.find('\n') + 1 : text.find("time");
        EXPECT_EQ(text.substr(from), c.expected) << c.name;
    }
}

TEST(Markers, PastTheListsBoundAreCountedInTheSummary) {
    Header header = a_header();
    header.markers = true;
    // There is one listed marker and two that are not listed.
    header.marked = {{0.5, "listed"}};
    header.markers_not_listed = 2;
    schedule::Totals totals;
    const std::string csv = make_writer(Format::csv)->end(header, totals);
    EXPECT_NE(csv.find("# marker at 0.500000 s: listed\n# markers not listed: 2\n# summary: "), std::string::npos)
        << csv;
    // The summary counts both kinds: 1 listed plus 2 not listed gives "3 markers".
    EXPECT_NE(csv.find("; 3 markers\n"), std::string::npos) << csv;
    const std::string jsonl = make_writer(Format::jsonl)->end(header, totals);
    EXPECT_NE(jsonl.find("\"markers\": [{\"elapsed_s\": 0.500000, \"text\": \"listed\"}], \"markers_not_listed\": 2}}"),
              std::string::npos)
        << jsonl;
}

}  // namespace
}  // namespace morvante::recording
