"""One card, one owner: a Card on the real card holds it for this process,
machine-wide, before its first port access, as adcread does (its
tools/card_library/card_lock.h says how, and a test holds the names
together). Linux: an abstract UNIX socket bound to the card's name, with one
beside it that names the owner; Windows: a named mutex. The system drops
both when the process ends, however it ends."""
from __future__ import annotations

import os
import socket
import sys
from typing import Any, Optional

from .errors import CardBusyError

HOLD_NAME = "morvanteportio/card/0x280"
OWNER_PREFIX = "morvanteportio/card/0x280/owner/"  # then PID/PROGRAM

_held: Any = None   # the sockets (or the mutex handle) while this process holds the card
_holders = 0        # the Cards of this process that hold it


def _program() -> str:
    script = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return f"{os.path.basename(sys.executable) or 'python'}{' ' + script if script else ''}"


def _bind(name: str) -> Optional[socket.socket]:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind("\0" + name)
        return s
    except OSError:
        s.close()
        raise


def owner() -> str:
    """Who holds the card, as /proc/net/unix shows the name it bound."""
    try:
        with open("/proc/net/unix") as table:
            for line in table:
                at = line.find("@" + OWNER_PREFIX)
                if at >= 0:
                    pid, _, program = line[at + 1 + len(OWNER_PREFIX):].rstrip("\n").partition("/")
                    return f"{program or 'a program'} (process {pid})"
    except OSError:
        pass
    return "another program"


def _take_posix() -> Any:
    try:
        held = _bind(HOLD_NAME)
    except OSError as e:
        if e.errno == 98:  # EADDRINUSE
            raise CardBusyError(
                f"the card at 0x280 is held by {owner()}: two programs converting at once spoil each other's "
                "readings. Read it through that program, or stop it first; Card(share=True) drives the card "
                "anyway, without holding it.") from None
        return None  # the system offers no such name (a sandbox): not held
    try:
        named = _bind(f"{OWNER_PREFIX}{os.getpid()}/{_program()}")  # for a refused one to name it
    except OSError:
        named = None
    return held, named


def _take_windows() -> Any:
    import ctypes
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.CreateMutexW.restype = ctypes.c_void_p
    kernel32.CreateMutexW.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_wchar_p]
    name = ("" if sys.getwindowsversion().platform != 2 else "Global\\") + HOLD_NAME.replace("/", ".")
    handle = kernel32.CreateMutexW(None, 1, name)
    if handle and ctypes.get_last_error() == 183:  # ERROR_ALREADY_EXISTS
        kernel32.CloseHandle(ctypes.c_void_p(handle))
        raise CardBusyError("the card at 0x280 is held by another program: two programs converting at once spoil "
                            "each other's readings. Read it through that program, or stop it first; "
                            "Card(share=True) drives the card anyway, without holding it.")
    return handle


def hold() -> None:
    """Takes the card for this process (again, for one more Card of it);
    raises CardBusyError where another process holds it."""
    global _held, _holders
    if _holders == 0:
        _held = _take_windows() if sys.platform == "win32" else _take_posix()
    _holders += 1


def release() -> None:
    """One Card of this process lets go; the last one lets the card go."""
    global _held, _holders
    _holders -= 1
    if _holders == 0 and _held is not None:
        if sys.platform == "win32":
            import ctypes
            ctypes.WinDLL("kernel32").CloseHandle(ctypes.c_void_p(_held))
        else:
            for one in _held:
                if one is not None:
                    one.close()
        _held = None
