// adcread's output files on Linux and other POSIX systems (files.h).
#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace morvante::adcread {

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

// ---- The output file -------------------------------------------------------------

namespace {

// True only for a regular file, and then gives its size in bytes. When fstat fails the descriptor
// is handled as a device or pipe.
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
    // create first makes the file exclusively, and made records whether this run made it. Where it
    // already existed (EEXIST) it is opened without O_EXCL and refused later only if it holds
    // bytes; any other failure of the exclusive open is reported as it is.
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
        // LOCK_NB makes the lock fail at once with EWOULDBLOCK when another process holds it,
        // instead of waiting.
        return error == EWOULDBLOCK ? Opened::held_by_another : Opened::failed;
    }
    // The size is read again after the lock, since another writer could have changed the file
    // between the open and the lock.
    regular(fd, file.size);  // as it is now that it is ours
    if (mode == OpenFor::create && !made && file.size > 0) {
        ::close(fd);
        return Opened::holds_something;
    }
    // Truncation waits until the lock is held, so a file another run holds is never emptied.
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
        // size is the current offset, not the file's length. When lseek fails, the output is
        // treated as not regular and so is never cut back.
        const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
        file.regular = at >= 0;
        file.size = at >= 0 ? at : 0;
    }
    return file;
}

bool write_all(OutputFile& file, const std::string& text, int& error) {
    const int fd = static_cast<int>(file.handle);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried. A write of zero bytes is reported as EIO, so
        // the loop cannot spin.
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

void cut_back(OutputFile& file, long long size) {
    const int fd = static_cast<int>(file.handle);
    // Devices and pipes are left alone; a failed ftruncate leaves the offset as it was.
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

bool replace_file(const std::string& path, const std::string& text, int& error) {
    struct stat st {};
    // A file not there yet gets mode 0644; an existing one keeps its permission bits.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // The temporary name carries the process id, and O_EXCL refuses a leftover file of that name
    // rather than writing into it.
    const std::string temp = path + ".new-" + std::to_string(getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return false;
    }
    bool ok = true;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    if (!ok)
        error = errno ? errno : EIO;
    if (::close(fd) != 0 && ok) {
        error = errno;
        ok = false;
    }
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    // On any failure the temporary file is removed and the old file is left untouched.
    if (!ok) {
        std::remove(temp.c_str());
        return false;
    }
    const std::size_t slash = path.rfind('/');
    // The folder is the path's own: '.' for a bare name, '/' for a file at the root;
    // "data/bench.txt" gives "data".
    sync_folder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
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
    // Standard output is left open for the rest of the process.
    if (file.handle == STDOUT_FILENO)
        return true;
    if (::close(static_cast<int>(file.handle)) != 0) {
        error = errno;
        return false;
    }
    return true;
}

}  // namespace morvante::adcread
