// The spreadsheet form (--format spreadsheet): a file that LibreOffice Calc
// and Excel open as it is, and a text file beside it with what CSV says in
// its '#' lines.
//
// A spreadsheet takes the first line of a CSV file for the columns' names
// and reads each cell by the machine's own conventions: a German or French
// one reads "1.5" as text and splits "1,5" between two cells. So the data
// file has no '#' line at all, its header line comes first, and its
// separators are those of the locale: where the decimal mark is a comma,
// fields are separated by ';' and numbers written with ',' (1,5e-05 is a
// number there too); else ',' and '.'. Its time is the local time as a
// spreadsheet reads a date and time, to the millisecond, with the locale's
// decimal mark before the milliseconds (LibreOffice under de_DE reads
// "17:28:32.058" as text and "17:28:32,058" as a time). A reading without a
// value is an empty cell. Lines end CRLF; a UTF-8 byte-order mark leads
// where a spreadsheet needs it to read non-ASCII text as UTF-8 (a header with
// a non-ASCII name, or a run with markers, whose text may be).
//
// The sidecar, `<data file>.meta.txt` (CRLF, no mark), has exactly the plain
// CSV's '#' lines of the same run, plus the time zone, the data file's
// separators and the plain CSV's columns, so that a program maps the one
// form onto the other. docs/recording-format.md has every line.
#pragma once

#include "recording/formats.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvante::recording {

struct Separators {
    char field = ',';
    char decimal = '.';
    bool operator==(const Separators&) const = default;
};

// Whether `name` is a locale's name as --locale takes it: "de_DE",
// "de_DE.UTF-8", "fr", "en_US@euro", "C" or "POSIX".
bool good_locale_name(std::string_view name);

// The separators of the locale `name`: a decimal comma (and fields separated
// by ';') where its language writes one (facts comma_decimal_languages) and
// its region does not write a point all the same (point_decimal_regions);
// else a decimal point and ','. A name that is not a locale's, "C" and
// "POSIX" give the point.
Separators separators_of(std::string_view name);

// The separators where --locale does not give them: on Windows the user's
// own (the decimal mark and list separator that Excel itself takes for CSV,
// where each is one character and they differ); else the locale that
// LC_ALL, then LC_NUMERIC, then LANG names (the first one set and not empty).
Separators separators_here();

// The user's own separators, where the system keeps them (Windows); nothing
// where it does not (POSIX systems: the environment says).
std::optional<Separators> user_separators();

// "2026-12-11 17:28:32,058": `start` plus `seconds` in the machine's local
// time (TZ honoured), to the millisecond rounded half up from the
// microsecond (as utc_text has it), `decimal` before the milliseconds.
std::string local_time_text(std::chrono::system_clock::time_point start, double seconds, char decimal);

// "Europe/Paris, UTC+01:00 at the start": the local time zone's name
// (zone_name) and its offset from UTC at `start`.
std::string time_zone_words(std::chrono::system_clock::time_point start);

// The local time zone's name: TZ where it is set (without a leading ':'),
// else /etc/timezone's first line, else the name /etc/localtime leads to
// after "zoneinfo/", else the abbreviation the C library gives; on Windows
// the zone's standard name.
std::string zone_name();

// A text cell as the spreadsheet form writes it (a marker): a leading `'`
// where it starts with =, +, - or @ (after any `'` of its own, so that a
// reader takes exactly one away), so that a spreadsheet never takes it for
// a formula; then quoted, its '"' doubled, where it holds the field
// separator or a '"'.
std::string sheet_cell(std::string_view text, char field);

// The spreadsheet form's writer. Its texts are the data file's; the
// sidecar's lines of each call are taken with take_meta().
std::unique_ptr<Writer> make_sheet_writer(Separators separators);

// The sidecar of the data file `path`: "run.csv" -> "run.csv.meta.txt".
std::string sidecar_name(const std::string& path);

}  // namespace morvante::recording
