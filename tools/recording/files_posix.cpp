// adcread's output files on Linux and other POSIX systems (files.h).
#include "recording/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace morvante::recording {

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

// ---- The output file -------------------------------------------------------------

namespace {

// Writes all of `text` to `fd`, again after a signal and after a short
// write; false with `error` (errno) where the system wrote less.
bool write_fully(int fd, const std::string& text, int& error) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool regular(int fd, long long& size) {
    struct stat about {};
    if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode))
        return false;
    size = about.st_size;
    return true;
}

}  // namespace

Opened open_output(const std::string& path, OpenFor mode, OutputFile& file, int& error) {
    const int access = O_WRONLY | O_CLOEXEC | (mode == OpenFor::append ? O_APPEND : 0);
    bool made = false;
    int fd = -1;
    if (mode == OpenFor::fresh) {
        // O_EXCL refuses any entry under the name, a link (dangling or not)
        // and a pipe included, in the one call that makes the file: there is
        // no moment between a check and the open for anything to be put there.
        fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd < 0) {
            error = errno;
            return error == EEXIST ? Opened::taken : Opened::failed;
        }
    }
    if (mode == OpenFor::create) {
        fd = ::open(path.c_str(), access | O_CREAT | O_EXCL, 0666);
        made = fd >= 0;
    }
    if (fd < 0 && (mode != OpenFor::create || errno == EEXIST))
        fd = ::open(path.c_str(), access | O_CREAT, 0666);
    if (fd < 0) {
        error = errno;
        return Opened::failed;
    }
    file.handle = fd;
    file.regular = regular(fd, file.size);
    if (!file.regular)
        return Opened::ok;  // a device or a pipe, as it is
    // One writer: the lock is the run's until it ends (or dies).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Opened::held_by_another : Opened::failed;
    }
    regular(fd, file.size);  // as it is now that it is ours
    if (mode == OpenFor::create && !made && file.size > 0) {
        ::close(fd);
        return Opened::holds_something;
    }
    if (mode == OpenFor::overwrite && file.size > 0) {
        if (ftruncate(fd, 0) != 0) {
            error = errno;
            ::close(fd);
            return Opened::failed;
        }
        file.size = 0;
    }
    return Opened::ok;
}

OutputFile standard_output() {
    OutputFile file;
    file.handle = STDOUT_FILENO;
    long long size = 0;
    // Redirected to a regular file: cut back after a failed write like any
    // other, from where this run began.
    if (regular(STDOUT_FILENO, size)) {
        const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
        file.regular = at >= 0;
        file.size = at >= 0 ? at : 0;
    }
    return file;
}

bool write_all(OutputFile& file, const std::string& text, int& error) {
    return write_fully(static_cast<int>(file.handle), text, error);
}

void cut_back(OutputFile& file, long long size) {
    const int fd = static_cast<int>(file.handle);
    if (file.regular && ftruncate(fd, size) == 0)
        lseek(fd, size, SEEK_SET);  // where the next write goes (O_APPEND goes to the end anyway)
}

bool sync_output(OutputFile& file, int& error) {
    if (!file.regular)
        return true;
    while (fdatasync(static_cast<int>(file.handle)) != 0) {
        if (errno != EINTR) {
            error = errno;
            return false;
        }
    }
    return true;
}

namespace {

// `path` with every symbolic link on the way resolved: the file itself,
// whose folder the new text is written into and renamed in. Empty, with
// `why`, where it is not there or not a regular file.
std::string the_file_itself(const std::string& path, struct stat& st, std::string& why) {
    char* const resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        return {};
    }
    const std::string target = resolved;
    std::free(resolved);
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "cannot write " + path + ": it is not a regular file";
        return {};
    }
    return target;
}

// Why the file at `target` is not to be replaced; "" where it may be. A
// file without any write permission (0444) was made read-only on purpose:
// it is refused even where the system would let the run replace it (root).
std::string refusal_of(const std::string& path, const std::string& target, const struct stat& st) {
    struct stat link {};
    const std::string named =
        ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? path + " (a link to " + target + ")" : path;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if ((st.st_mode & 0222) == 0)
        return named + " is read-only (mode " + mode + "): make it writable (chmod u+w) for calibration to write it";
    if (::access(target.c_str(), W_OK) != 0)
        return "this user may not write " + named + " (mode " + mode + ", owner " + std::to_string(st.st_uid) + ")";
    return {};
}

// Writes `text` into the new file `fd` with the owner, group and permissions
// of `st`; false with `error` (errno) where it cannot. Root's new file
// would be root's: the owner of a bench file calibrated with sudo could no
// longer read it.
bool fill_as(int fd, const std::string& text, const struct stat& st, int& error) {
    if (!write_fully(fd, text, error))
        return false;
    struct stat made {};
    // fchown first: it clears the set-user-id and set-group-id bits, which fchmod puts back.
    if (fstat(fd, &made) != 0 || ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
                                  fchown(fd, st.st_uid, st.st_gid) != 0) ||
        fchmod(fd, st.st_mode & 07777) != 0 || fsync(fd) != 0) {
        error = errno;
        return false;
    }
    return true;
}

}  // namespace

bool may_replace(const std::string& path, std::string& why) {
    struct stat st {};
    const std::string target = the_file_itself(path, st, why);
    if (target.empty())
        return false;
    why = refusal_of(path, target, st);
    const std::string folder = target.substr(0, std::max<std::size_t>(target.rfind('/'), 1));
    const bool written_over = geteuid() != 0 && geteuid() != st.st_uid;  // replace_file's write_over
    if (why.empty() && !written_over && ::access(folder.c_str(), W_OK | X_OK) != 0)
        why = "cannot write beside " + target + ": " + std::strerror(errno) + " (its folder, " + folder + ")";
    return why.empty();
}

namespace {

// Writes `text` over the file at `target` where it is: what a member of the
// file's group, calibrating a bench file the group shares, can do without
// making it theirs (a replacement of theirs could not be given the owner's
// name). Not at once, as a rename is; the text is one short write.
bool write_over(const std::string& target, const std::string& text, std::string& why) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    int error = 0;
    OutputFile file;
    file.handle = fd;
    if (fd < 0 || !write_all(file, text, error) || fsync(fd) != 0) {
        why = "cannot write " + target + ": " + std::strerror(fd < 0 || error == 0 ? errno : error);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (::close(fd) != 0) {
        why = "cannot write " + target + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool replace_file(const std::string& path, const std::string& text, std::string& why) {
    struct stat st {};
    const std::string target = the_file_itself(path, st, why);
    if (target.empty())
        return false;
    why = refusal_of(path, target, st);
    if (!why.empty())
        return false;
    if (geteuid() != 0 && geteuid() != st.st_uid)
        return write_over(target, text, why);  // another's file, shared through its group
    const std::string temp = target + ".new-" + std::to_string(getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot write beside " + target + " (" + temp + "): " + std::strerror(errno);
        return false;
    }
    int error = 0;
    bool ok = fill_as(fd, text, st, error);
    if (!ok && error == EPERM)  // the owner's file in a group they are not in now
        why = "cannot give the new " + target + " the old one's owner and group (" + std::to_string(st.st_uid) + ":" +
              std::to_string(st.st_gid) + "): " + std::strerror(error);
    else if (!ok)
        why = "cannot write " + temp + ": " + std::strerror(error);
    if (::close(fd) != 0 && ok) {
        why = "cannot write " + temp + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && std::rename(temp.c_str(), target.c_str()) != 0) {
        why = "cannot rename " + temp + " to " + target + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        std::remove(temp.c_str());
        return false;
    }
    sync_folder(target.substr(0, std::max<std::size_t>(target.rfind('/'), 1)));  // absolute: "/x" is in "/"
    return true;
}

void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);  // some file systems refuse it on a folder: the name is then theirs to keep
        ::close(fd);
    }
}

bool close_output(OutputFile& file, int& error) {
    if (file.handle == STDOUT_FILENO)
        return true;
    if (::close(static_cast<int>(file.handle)) != 0) {
        error = errno;
        return false;
    }
    return true;
}

}  // namespace morvante::recording
