"""The files a run writes: held for the run alone, written a whole line
at a time (cut back to the last whole line where the disk takes only part),
and put on the disk at a steady pace by a thread of their own."""
from __future__ import annotations

import errno
import os
import queue
import stat
import threading
from typing import Optional, Sequence


def meta_name(path: str) -> str:
    """The spreadsheet form's meta file beside its data file `path`."""
    return path + ".meta.txt"


def sync_folder(path: str) -> None:
    """Puts a new file's name on the disk (POSIX systems; Windows journals
    names itself)."""
    if os.name == "nt":
        return
    try:
        fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass  # a file system that refuses it on a folder keeps names its own way
    finally:
        os.close(fd)



class RecordingFile:
    """A recording file that a run writes a whole line at a time, and holds
    for itself while it does (adcread holds its files the same way): a new
    file is made for the run alone, one that is there is taken only where it
    is empty or `overwrite` says so, and one that another run writes is
    refused. Where the disk takes only part of a line, the file is cut back
    to its last whole line and the error names the file, so that it stays a
    recording the readers read."""

    def __init__(self, path: os.PathLike | str, overwrite: bool = False, keep: bool = False):
        """`keep`: what an overwritten file holds stays until replace() (a
        file replaced only once the file that goes with it is held too)."""
        self.path = os.fspath(path)
        flags = os.O_WRONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0)
        try:
            try:
                self.fd = os.open(self.path, flags | os.O_CREAT | os.O_EXCL, 0o666)
                made = True
            except FileExistsError:
                self.fd = os.open(self.path, flags | os.O_CREAT, 0o666)
                made = False
        except OSError as e:
            raise OSError(e.errno, f"cannot write {self.path}: {e.strerror}", self.path) from None
        self.regular = stat.S_ISREG(os.fstat(self.fd).st_mode)
        if self.regular and not _hold(self.fd):
            os.close(self.fd)
            raise OSError(errno.EBUSY, f"cannot write {self.path}: another run is writing it (a recording has one "
                          "writer); wait for it to end, or record into another file", self.path)
        size = os.fstat(self.fd).st_size if self.regular else 0
        if size and not made and not overwrite:
            os.close(self.fd)
            raise ValueError(f"{self.path} holds something already: give overwrite=True to replace it")
        self.held = size  # bytes of an earlier recording that overwrite replaces
        if not keep:
            self.replace()
        self.whole = 0  # bytes that hold whole lines
        self.failed: Optional[OSError] = None

    def replace(self) -> None:
        """Cuts away what the file held when it was opened (overwrite)."""
        if self.held:
            os.ftruncate(self.fd, 0)
            self.held = 0

    def write(self, text: str) -> None:
        """All of `text`, or, where the disk refuses part of it, nothing of it:
        raises OSError naming the file."""
        if self.failed:
            raise self.failed
        data = text.encode("utf-8")
        done = 0
        try:
            while done < len(data):
                done += os.write(self.fd, data[done:])
        except OSError as e:
            if self.regular:
                os.ftruncate(self.fd, self.whole)
                os.lseek(self.fd, self.whole, os.SEEK_SET)
            self.failed = OSError(e.errno, f"cannot write {self.path}: {e.strerror}; it ends with its last whole "
                                  "line", self.path)
            raise self.failed from None
        self.whole += len(data)

    def write_lines(self, lines: Sequence[str]) -> int:
        """As many of `lines` as the disk takes, each whole: all of them at
        once, or, where that fails, one at a time up to the one that does not
        fit. Says how many; the error, where there was one, is kept in
        `failed`."""
        if not lines or self.failed:
            return 0
        try:
            self.write("".join(lines))
            return len(lines)
        except OSError:
            self.failed = None  # the file is as it was before them: one at a time, then
        for done, line in enumerate(lines):
            try:
                self.write(line)
            except OSError:
                return done
        return len(lines)

    def sync(self) -> None:
        """Puts what was written on the disk itself, so that a power cut
        cannot take it."""
        if self.regular and not self.failed:
            try:
                (os.fdatasync if hasattr(os, "fdatasync") else os.fsync)(self.fd)
            except OSError as e:
                self.failed = OSError(e.errno, f"cannot write {self.path}: {e.strerror}", self.path)
                raise self.failed from None

    def close(self) -> None:
        os.close(self.fd)


def _hold(fd: int) -> bool:
    """Takes the file for this run alone; False where another holds it. The
    hold ends with the file's closing, or the process's end."""
    try:
        import fcntl
    except ImportError:  # Windows: a lock on the first byte, which another writer meets
        import msvcrt
        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
            return True
        except OSError:
            return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False


class Syncer:
    """Syncs files on a thread of its own. A sync waits for the disk: tens
    of milliseconds on a busy or a spinning one, more than the time between
    two readings of a fast run. Beside the readings it never holds one up.
    A file is queued once however often it is asked for; a part that has
    ended is synced, then closed. The first error is kept for the writer."""

    def __init__(self):
        self._jobs: "queue.Queue" = queue.Queue()
        self._queued = set()
        self._thread: Optional[threading.Thread] = None
        self.error: Optional[OSError] = None

    def sync(self, file: "RecordingFile", then_close: bool = False) -> None:
        if id(file) in self._queued and not then_close:
            return
        self._queued.add(id(file))
        self._jobs.put((file, then_close))
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="morvanteportio syncs", daemon=True)
            self._thread.start()

    def _run(self) -> None:
        while (job := self._jobs.get()) is not None:
            file, then_close = job
            self._queued.discard(id(file))
            try:
                file.sync()
            except OSError as e:
                self.error = self.error or e
            if then_close:
                file.close()

    def finish(self) -> None:
        """Returns once every sync asked for is done."""
        if self._thread is not None:
            self._jobs.put(None)
            self._thread.join()
            self._thread = None
