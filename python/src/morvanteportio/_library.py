"""Finding and loading the card library, with errors a user can act on.

The order is the one every program of the project keeps (adcread's is
tools/card_library/lookup.h), and both are held to one table of situations,
tests/data/library_lookup.txt: the library the user names (the ``library``
argument), alone; else the variable MORVANTEPORTIO_LIBRARY (not for the
simulated card), alone; else this package's own copy, then the installed
tree's (where a program knows it; this package has none), then the system's
search. With raised privileges (Linux: file capabilities or setuid) only the
package's own copy, and a library the user names is refused. On Windows the
simulated card is the same DLL over the stand-in DlPortIO.dll, which is found
first."""
from __future__ import annotations

import ctypes
import os
import struct
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, List, Optional, Tuple

from .errors import DriverMissingError, LibraryNotFoundError, WrongBitnessError

try:
    from ._version import __version__ as _VERSION
except ImportError:  # the source tree, not a built package
    _VERSION = "0+unbuilt"

WINDOWS = sys.platform == "win32"
PYTHON_BITS = struct.calcsize("P") * 8
PACKAGE_LIB = Path(__file__).resolve().parent / "lib"
STANDIN_FOLDER = PACKAGE_LIB / "standin"  # Windows: the stand-in DlPortIO.dll
ENVIRONMENT_VARIABLE = "MORVANTEPORTIO_LIBRARY"
FUNCTIONS = ("Init", "OKCarte", "readad", "LitTension", "in_port", "out_port")
# How a host tells the simulated card, as the public header morvanteportio.h
# defines them (MORVANTEPORTIO_SIMULATED_CARD_MARK, MORVANTEPORTIO_STANDIN_MARK;
# a test holds these to it): the Linux simulated-card library exports one
# function more than the six; the stand-in DlPortIO.dll exports its controls.
SIMULATED_CARD_MARK = "MorvanteSimulatedCard"
STANDIN_MARK = "SimReset"
AT_SECURE = 23  # getauxval: the kernel's secure-execution mode

_PE_MACHINES = {0x014C: 32, 0x8664: 64}  # IMAGE_FILE_MACHINE_I386, _AMD64
_dll_directories: List[Any] = []  # os.add_dll_directory handles, kept for the process's life


def file_bits(path: Path) -> Tuple[Optional[str], Optional[int]]:
    """The format ('ELF' or 'PE') and the bitness of a library file, as far as
    its headers tell; (None, None) for anything else."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return None, None
    if head[:4] == b"\x7fELF" and len(head) > 4:
        return "ELF", {1: 32, 2: 64}.get(head[4])
    if head[:2] == b"MZ" and len(head) >= 0x40:
        (pe_offset,) = struct.unpack_from("<I", head, 0x3C)
        if pe_offset + 6 <= len(head) and head[pe_offset:pe_offset + 4] == b"PE\0\0":
            (machine,) = struct.unpack_from("<H", head, pe_offset + 4)
            return "PE", _PE_MACHINES.get(machine)
    return None, None


def _check_loadable(path: Path) -> None:
    """Raises WrongBitnessError for a file this Python cannot load, before the
    system says so in its own words."""
    kind, bits = file_bits(path)
    wanted = "PE" if WINDOWS else "ELF"
    if kind is not None and kind != wanted:
        raise WrongBitnessError(
            f"{path} is a {'Windows DLL' if kind == 'PE' else 'Linux shared library'}; "
            f"this Python runs on {'Windows' if WINDOWS else 'Linux'} and needs "
            f"{'MORVANTEPORTIO.DLL' if WINDOWS else 'libmorvanteportio.so'}")
    if bits is not None and bits != PYTHON_BITS:
        raise WrongBitnessError(
            f"{path} is a {bits}-bit library, but this Python is {PYTHON_BITS}-bit: "
            f"use the {PYTHON_BITS}-bit library (or a {bits}-bit Python)")


def library_file(windows: bool, simulate: bool) -> str:
    """The card library's file name: the simulated card is, on Windows, the
    same DLL over the stand-in driver."""
    if windows:
        return "MORVANTEPORTIO.DLL"
    return "libmorvanteportio-sim.so" if simulate else "libmorvanteportio.so"


def library_soname(simulate: bool) -> str:
    """Linux: the SONAME, libmorvanteportio.so.1 (likewise -sim)."""
    return f"{library_file(False, simulate)}.{_VERSION.split('.')[0]}"


@dataclass
class Situation:
    """All that decides which library a program loads."""

    windows: bool
    simulate: bool = False
    library: Optional[str] = None  # named by the user; None: none
    variable: Optional[str] = None  # MORVANTEPORTIO_LIBRARY; None or "": unset
    own_folder: str = ""  # where the program keeps its own copy: this package
    installed_folder: Optional[str] = None  # Linux: the installed tree's library folder
    privileged: bool = False  # Linux: raised privileges (secure-execution mode)
    privileged_library: Optional[str] = None  # what a privileged run loads
    standin_folder: Optional[str] = None  # Windows: the stand-in DlPortIO.dll's folder


@dataclass
class Choice:
    refused: Optional[str] = None  # "library", "simulate" or "variable": nothing is loaded
    standin: Optional[str] = None  # Windows, simulated card: the stand-in to load first
    candidates: List[Tuple[str, str]] = field(default_factory=list)  # (source, place), in order


def choose(s: Situation) -> Choice:
    """The candidates in order, as (source, place): source is 'named',
    'variable', 'own', 'installed' or 'system'; place a path, or a bare name
    for the system's search."""
    def in_folder(folder: str, file: str) -> str:
        return folder + ("\\" if s.windows else "/") + file

    if not s.windows and s.privileged:
        refused = ("library" if s.library else "simulate" if s.simulate else "variable" if s.variable else None)
        return Choice(refused=refused,
                      candidates=[] if refused else [("installed", s.privileged_library or "")])
    choice = Choice()
    if s.windows and s.simulate:
        choice.standin = in_folder(s.standin_folder or "", "DlPortIO.dll")
    if s.library:
        choice.candidates = [("named", s.library)]
    elif s.variable and not s.simulate:
        choice.candidates = [("variable", s.variable)]
    else:
        file = library_file(s.windows, s.simulate)
        choice.candidates.append(("own", in_folder(s.own_folder, file)))
        if not s.windows and s.installed_folder:
            choice.candidates.append(("installed", in_folder(s.installed_folder, library_soname(s.simulate))))
        if not s.windows:
            choice.candidates.append(("system", library_soname(s.simulate)))
        choice.candidates.append(("system", file))
    return choice


def _secure_execution() -> bool:
    """Whether the kernel runs this process in secure-execution mode (file
    capabilities or setuid on the interpreter or a frozen program)."""
    if WINDOWS:
        return False
    try:
        getauxval = ctypes.CDLL(None).getauxval
    except (OSError, AttributeError):
        return False
    getauxval.restype, getauxval.argtypes = ctypes.c_ulong, [ctypes.c_ulong]
    return getauxval(AT_SECURE) != 0


def this_process(library: Optional[os.PathLike | str], simulate: bool) -> Situation:
    """The situation of this Python: its package's own copy is the program's,
    and, with raised privileges, the only one."""
    return Situation(windows=WINDOWS, simulate=simulate, library=None if library is None else os.fspath(library),
                     variable=os.environ.get(ENVIRONMENT_VARIABLE), own_folder=str(PACKAGE_LIB),
                     privileged=_secure_execution(),
                     privileged_library=str(PACKAGE_LIB / library_file(WINDOWS, False)),
                     standin_folder=str(STANDIN_FOLDER))


# What each source is called in a message.
_SAID = {"named": "the library argument", "variable": ENVIRONMENT_VARIABLE, "own": "this package",
         "installed": "the installed library", "system": "the system's search"}
_REFUSED = {"library": "Card(library=...)", "simulate": "Card(simulate=True)", "variable": ENVIRONMENT_VARIABLE}


def _is_standin_loaded() -> bool:
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.GetModuleHandleW.restype = ctypes.c_void_p
    kernel32.GetModuleHandleW.argtypes = [ctypes.c_wchar_p]
    kernel32.GetProcAddress.restype = ctypes.c_void_p
    kernel32.GetProcAddress.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    driver = kernel32.GetModuleHandleW("DlPortIO.dll")
    return bool(driver) and bool(kernel32.GetProcAddress(driver, STANDIN_MARK.encode()))


def load(library: Optional[os.PathLike | str], simulate: bool) -> Tuple[ctypes.CDLL, str, bool]:
    """Loads the card library. Returns it, the file it came from, and whether
    it reads the simulated card."""
    situation = this_process(library, simulate)
    choice = choose(situation)
    if choice.refused:
        raise LibraryNotFoundError(
            f"{_REFUSED[choice.refused]} is refused: this Python runs with raised privileges (file capabilities "
            f"or setuid), so it loads only {situation.privileged_library}")
    tried: List[str] = []
    for source, place in choice.candidates:
        what = _SAID[source]
        is_path = os.sep in place or "/" in place
        path = Path(place)
        if is_path and not path.is_file():
            tried.append(f"{place} ({what}): no such file")
            continue
        if is_path:
            _check_loadable(path)
        try:
            lib = _open(place, path if is_path else None, choice.standin)
        except OSError as e:
            if WINDOWS and is_path and getattr(e, "winerror", None) == 126:
                # The file is there, so the missing module is one it imports.
                raise DriverMissingError(
                    f"{place} was found, but DlPortIO.dll, the port driver library it needs, was not: "
                    "install the DlPortIO driver, or put DlPortIO.dll beside the DLL "
                    "(or use Card(simulate=True) to work without the card)") from e
            if WINDOWS and getattr(e, "winerror", None) == 193:
                # The file's own bitness was checked above: a module it imports has the wrong one.
                raise WrongBitnessError(
                    f"{place} needs a {PYTHON_BITS}-bit DlPortIO.dll, but the one Windows found is not "
                    f"{PYTHON_BITS}-bit: install the port driver of this bitness") from e
            tried.append(f"{place} ({what}): {e}")
            continue
        for name in FUNCTIONS:
            try:
                getattr(lib, name)
            except AttributeError:
                raise LibraryNotFoundError(f"{place} ({what}) is not the card library: it lacks {name}") from None
        # Whatever the file is called and however it was found: on Linux the
        # simulated card's library exports one more function, which says so;
        # on Windows the DlPortIO.dll in the process is the stand-in.
        simulated = _is_standin_loaded() if WINDOWS else hasattr(lib, SIMULATED_CARD_MARK)
        if simulate and not simulated and WINDOWS:
            raise DriverMissingError(
                "Card(simulate=True) needs the stand-in DlPortIO.dll, but this process has loaded "
                "the real port driver")
        if simulate and not simulated:
            raise LibraryNotFoundError(f"{place} ({what}) is the real card's library, not the simulated card's")
        return lib, _loaded_path(lib, place), simulated
    raise LibraryNotFoundError(
        "cannot find the card library"
        + (" of the simulated card" if simulate else "") + "; looked at:\n  " + "\n  ".join(tried)
        + f"\nGive its path as Card(library=...) or in {ENVIRONMENT_VARIABLE}.")


def _open(place: str, path: Optional[Path], standin: Optional[str]) -> ctypes.CDLL:
    if not WINDOWS:
        return ctypes.CDLL(str(path) if path else place)
    # A DLL given by its path finds DlPortIO.dll beside it; the folders added
    # here are searched next, before the system folder.
    if path is not None:
        _dll_directories.append(os.add_dll_directory(str(path.parent)))
    if standin:
        _dll_directories.append(os.add_dll_directory(str(Path(standin).parent)))
    # WinDLL: __stdcall, the 32-bit DLL's convention (the 64-bit DLL has only one).
    return ctypes.WinDLL(str(path) if path else place)


def _loaded_path(lib: ctypes.CDLL, place: str) -> str:
    """The file the system actually loaded."""
    if WINDOWS:
        buffer = ctypes.create_unicode_buffer(32768)
        kernel32 = ctypes.WinDLL("kernel32")
        kernel32.GetModuleFileNameW.argtypes = [ctypes.c_void_p, ctypes.c_wchar_p, ctypes.c_uint32]
        if kernel32.GetModuleFileNameW(ctypes.c_void_p(lib._handle), buffer, len(buffer)):
            return buffer.value
        return place

    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]

    try:
        libdl = ctypes.CDLL(None)
        info = DlInfo()
        address = ctypes.cast(lib.Init, ctypes.c_void_p)
        if libdl.dladdr(address, ctypes.byref(info)) and info.dli_fname:
            return os.path.realpath(info.dli_fname.decode())
    except (AttributeError, OSError):
        pass
    return place
