// The spreadsheet form's local time and separators on Windows: the user's
// own settings, which Excel takes for a CSV file too. ANSI functions, all on
// Windows 95.
#include "recording/sheet.h"

#include <ctime>
#include <windows.h>

namespace morvante::recording {

// The C runtime's localtime: msvcrt.dll has no localtime_s on Windows 95;
// its result is the calling thread's own.
bool local_tm(long long seconds, std::tm& local) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    const std::tm* got = std::localtime(&t);
    if (!got)
        return false;
    local = *got;
    return true;
}

std::optional<Separators> user_separators() {
    char decimal[8] = "", list[8] = "";
    // Each count includes the terminating zero: 2 is one character.
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, decimal, sizeof decimal) != 2 ||
        GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SLIST, list, sizeof list) != 2 || decimal[0] == list[0])
        return std::nullopt;
    return Separators{list[0], decimal[0]};
}

std::string zone_name() {
    TIME_ZONE_INFORMATION zone;
    if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID)
        return "unknown";
    std::string name;
    for (const WCHAR c : zone.StandardName) {
        if (c == 0)
            break;
        name += c < 0x80 ? static_cast<char>(c) : '?';  // its names are English
    }
    return name.empty() ? "unknown" : name;
}

}  // namespace morvante::recording
