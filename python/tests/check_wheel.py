"""Checks a wheel of the package: its tag, its version and licence, and that
it holds the card libraries of its platform and bitness, and nothing of
another. A Linux wheel's tag must be manylinux_2_X_x86_64, with 2.X the
highest GLIBC symbol version its libraries need (read here from their ELF
version-needs sections).

    python3 check_wheel.py WHEEL-PATTERN PLATFORM VERSION
        PLATFORM: manylinux_x86_64, win32, win_amd64; the pattern must match one file
"""
import base64
import csv
import glob
import hashlib
import io
import re
import struct
import sys
import zipfile

ELF_X86_64 = 62
PE_I386, PE_AMD64 = 0x014C, 0x8664

EXPECTED = {
    "manylinux_x86_64": {"morvanteportio/lib/libmorvanteportio.so": ("ELF", 64, ELF_X86_64),
                     "morvanteportio/lib/libmorvanteportio-sim.so": ("ELF", 64, ELF_X86_64)},
    "win32": {"morvanteportio/lib/MORVANTEPORTIO.DLL": ("PE", 32, PE_I386),
              "morvanteportio/lib/standin/DlPortIO.dll": ("PE", 32, PE_I386)},
    "win_amd64": {"morvanteportio/lib/MORVANTEPORTIO.DLL": ("PE", 64, PE_AMD64),
                  "morvanteportio/lib/standin/DlPortIO.dll": ("PE", 64, PE_AMD64)},
}


def binary_kind(data):
    """('ELF' | 'PE', bits, machine) of a library's bytes."""
    if data[:4] == b"\x7fELF":
        (machine,) = struct.unpack_from("<H", data, 18)
        return "ELF", {1: 32, 2: 64}[data[4]], machine
    if data[:2] == b"MZ":
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        assert data[pe:pe + 4] == b"PE\0\0", "no PE signature"
        (machine,) = struct.unpack_from("<H", data, pe + 4)
        (magic,) = struct.unpack_from("<H", data, pe + 24)
        return "PE", {0x10B: 32, 0x20B: 64}[magic], machine
    return None, None, None


SHT_GNU_VERNEED = 0x6FFFFFFE


def glibc_needed(elf):
    """The highest GLIBC_2.N version an ELF64 file's symbols need, as N."""
    (shoff,) = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    highest = 0
    for _, kind, _, _, offset, _, link, count, _, _ in sections:
        if kind != SHT_GNU_VERNEED:
            continue
        strings = sections[link][4]
        entry = offset
        for _ in range(count):
            _, _, _, aux, next_entry = struct.unpack_from("<HHIII", elf, entry)
            vernaux = entry + aux
            while True:
                _, _, _, name, next_aux = struct.unpack_from("<IHHII", elf, vernaux)
                text = elf[strings + name:elf.index(b"\0", strings + name)].decode()
                found = re.fullmatch(r"GLIBC_2\.(\d+)(\.\d+)?", text)
                if found:
                    highest = max(highest, int(found.group(1)))
                if not next_aux:
                    break
                vernaux += next_aux
            if not next_entry:
                break
            entry += next_entry
    return highest


def check(wheel, platform, version):
    problems = []
    if platform == "manylinux_x86_64":
        with zipfile.ZipFile(wheel) as z:
            glibc = max(glibc_needed(z.read(n)) for n in EXPECTED[platform] if n in z.namelist())
        platform = f"manylinux_2_{glibc}_x86_64"
    tag = f"py3-none-{platform}"
    if not wheel.endswith(f"-{version}-{tag}.whl"):
        problems.append(f"the file name does not end in -{version}-{tag}.whl")
    if not wheel.endswith(f"-{tag}.whl"):
        problems.append(f"the file name does not end in -{tag}.whl")
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        dist_info = next(n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info"))
        wheel_meta = z.read(f"{dist_info}/WHEEL").decode()
        if f"Tag: {tag}" not in wheel_meta.splitlines():
            problems.append(f"WHEEL does not say Tag: {tag}:\n{wheel_meta}")
        if "Root-Is-Purelib: false" not in wheel_meta:
            problems.append("WHEEL says the wheel is pure, though it carries libraries")
        metadata = z.read(f"{dist_info}/METADATA").decode()
        for line in ("Requires-Dist: numpy", "Provides-Extra: plot", f"Version: {version}", "License: MIT"):
            if line not in metadata:
                problems.append(f"METADATA lacks {line!r}")
        if f"{dist_info}/LICENSE" not in names or b"MIT License" not in z.read(f"{dist_info}/LICENSE"):
            problems.append(f"{dist_info}/LICENSE is missing or not the MIT licence")
        if f'__version__ = "{version}"' not in z.read("morvanteportio/_version.py").decode():
            problems.append(f"morvanteportio/_version.py does not say {version}")
        for module in ("__init__.py", "card.py", "recording.py", "plot.py", "__main__.py", "py.typed"):
            if f"morvanteportio/{module}" not in names:
                problems.append(f"morvanteportio/{module} is missing")
        libraries = {n for n in names if n.startswith("morvanteportio/lib/") and not n.endswith("/")}
        expected = EXPECTED["manylinux_x86_64" if platform.startswith("manylinux") else platform]
        if libraries != set(expected):
            problems.append(f"libraries {sorted(libraries)}, expected {sorted(expected)}")
        for name, kind in expected.items():
            if name in names and binary_kind(z.read(name)) != kind:
                problems.append(f"{name} is {binary_kind(z.read(name))}, expected {kind}")
        for path, digest, size in csv.reader(io.StringIO(z.read(f"{dist_info}/RECORD").decode())):
            if not digest:
                continue
            data = z.read(path)
            actual = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            if actual != digest or int(size) != len(data):
                problems.append(f"RECORD does not match {path}")
    return problems


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[2] not in EXPECTED:
        sys.exit(__doc__)
    wheels = glob.glob(sys.argv[1])
    if len(wheels) != 1:
        sys.exit(f"{sys.argv[1]} matches {wheels}, not one wheel")
    problems = check(wheels[0], sys.argv[2], sys.argv[3])
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)
    print(f"{wheels[0]}: its tag, version {sys.argv[3]}, LICENSE, libraries of its platform and bitness")
