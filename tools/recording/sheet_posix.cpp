// The spreadsheet form's local time and separators on POSIX systems: the
// environment says (TZ, LC_ALL, LC_NUMERIC, LANG).
#include "recording/sheet.h"

#include <ctime>
#include <fstream>
#include <unistd.h>

namespace morvante::recording {

bool local_tm(long long seconds, std::tm& local) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    return localtime_r(&t, &local) != nullptr;
}

std::optional<Separators> user_separators() { return std::nullopt; }

std::string zone_name() {
    if (const char* tz = std::getenv("TZ")) {
        const std::string name = tz[0] == ':' ? tz + 1 : tz;
        return name.empty() ? "UTC" : name;  // TZ set empty is UTC to the C library
    }
    std::ifstream file("/etc/timezone");
    std::string line;
    if (file && std::getline(file, line) && !line.empty())
        return line;
    char target[512];
    const ssize_t length = readlink("/etc/localtime", target, sizeof target - 1);
    if (length > 0) {
        const std::string path(target, static_cast<std::size_t>(length));
        const std::size_t at = path.find("zoneinfo/");
        if (at != std::string::npos)
            return path.substr(at + 9);
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char name[64] = "";
    if (localtime_r(&now, &local))
        std::strftime(name, sizeof name, "%Z", &local);
    return name[0] ? name : "unknown";
}

}  // namespace morvante::recording
