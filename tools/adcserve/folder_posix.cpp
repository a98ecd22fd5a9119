// The recordings' folder on POSIX systems (folder.h).
#include "folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvante::adcserve::folder {

namespace {

bool is_folder(const std::string& path) {
    struct stat s{};
    return ::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

Entry entry_of(const std::string& name, const struct stat& s) {
    return Entry{name, static_cast<long long>(s.st_size), static_cast<long long>(s.st_mtime),
                 static_cast<long long>(s.st_mtim.tv_sec) * 1000000000LL + static_cast<long long>(s.st_mtim.tv_nsec)};
}

}  // namespace

std::string path_of(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool make(const std::string& folder, std::string& why) {
    if (folder.empty()) {
        why = "no folder named";
        return false;
    }
    // Each folder above it in turn, from the top.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        const std::string above = folder.substr(0, slash);
        if (::mkdir(above.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot make " + above + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
        why = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!is_folder(folder)) {
        why = folder + " is not a folder";
        return false;
    }
    return true;
}

std::vector<Entry> regular_files(const std::string& folder) {
    std::vector<Entry> entries;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return entries;
    while (const dirent* e = ::readdir(d)) {
        struct stat s{};
        if (::fstatat(::dirfd(d), e->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(s.st_mode))
            entries.push_back(entry_of(e->d_name, s));
    }
    ::closedir(d);
    return entries;
}

std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> found;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return found;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            found.emplace_back(e->d_name);
    ::closedir(d);
    return found;
}

bool regular_file(const std::string& folder, const std::string& name, Entry& entry) {
    struct stat s{};
    if (::lstat(path_of(folder, name).c_str(), &s) != 0 || !S_ISREG(s.st_mode))
        return false;
    entry = entry_of(name, s);
    return true;
}

bool written(const std::string& folder, const std::string& name, Entry& entry) {
    return regular_file(folder, name, entry);  // the system's entry is the file's own
}

std::FILE* open_regular(const std::string& folder, const std::string& name) {
    // O_NOFOLLOW: a link put in the name's place after a check is not
    // followed; O_NONBLOCK: nor does a pipe put there hold the open up.
    const int fd = ::open(path_of(folder, name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat s{};
    if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f)
        ::close(fd);
    return f;
}

bool replace(const std::string& folder, const std::string& name, const std::string& text, std::string& why) {
    const std::string path = path_of(folder, name);
    const std::string temporary = path + ".new";
    // One a crash left (a link put there goes, not what it leads to);
    // where it cannot go (a folder), that is why nothing can be written.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        why = "cannot write " + path + ": " + temporary + " is in the way and cannot be removed: " +
              std::strerror(errno);
        return false;
    }
    // O_EXCL | O_NOFOLLOW: written into a file of its own, never through a
    // link put in its place.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        why = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    int error = 0;
    for (std::size_t done = 0; done < text.size() && !error;) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR)
            error = n == 0 ? EIO : errno;
    }
    if (::close(fd) != 0 && !error)
        error = errno;
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        why = "cannot write " + path + ": " + std::strerror(error);
        return false;
    }
    return true;
}

bool remove(const std::string& folder, const std::string& name, std::string& why) {
    if (::unlink(path_of(folder, name).c_str()) == 0)
        return true;
    why = std::strerror(errno);
    return false;
}

}  // namespace morvante::adcserve::folder
