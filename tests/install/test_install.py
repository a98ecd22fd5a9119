"""The installed tree, as a host's developer gets it: `cmake --install` into
an empty prefix, and a host project outside the tree built against it with
find_package and with pkg-config, on the simulated card. (The Debian
packages have tests of their own: test_debian.py.)

Environment: BUILD (the native build folder), CMAKE, CC, PROJECT_VERSION.
"""
import os
import subprocess
from pathlib import Path

import pytest

from helpers import HOST, SIMULATED_READS, library_folder, needed, run

BUILD = Path(os.environ["BUILD"])
CMAKE, CC = os.environ["CMAKE"], os.environ["CC"]
VERSION = os.environ["PROJECT_VERSION"]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    run(CMAKE, "--install", BUILD, "--prefix", root)
    return root


# ---- cmake --install --------------------------------------------------------------------


def test_the_install_holds_the_libraries_by_soname_the_header_adcread_and_the_licence(prefix):
    lib = library_folder(prefix)
    for name in ("libmorvanteportio", "libmorvanteportio-sim"):
        assert os.readlink(lib / f"{name}.so") == f"{name}.so.1"
        assert os.readlink(lib / f"{name}.so.1") == f"{name}.so.{VERSION}"
        assert (lib / f"{name}.so.{VERSION}").is_file()
    header = (prefix / "include" / "morvanteportio.h").read_text()
    major, minor, patch = VERSION.split(".")
    for part, number in (("MAJOR", major), ("MINOR", minor), ("PATCH", patch)):
        assert f"#define MORVANTEPORTIO_VERSION_{part} {number}\n" in header
    assert os.access(prefix / "bin" / "adcread", os.X_OK) and os.access(prefix / "bin" / "adcserve", os.X_OK)
    unit = (prefix / "lib" / "systemd" / "system" / "adcserve.service").read_text()
    assert "AmbientCapabilities=CAP_SYS_RAWIO" in unit
    assert "MIT License" in (prefix / "share" / "doc" / "morvanteportio" / "LICENSE").read_text()


@pytest.mark.parametrize("target, reads", [
    ("MorvantePortIO::morvanteportio-sim", SIMULATED_READS),
    # No port is open to a process here: the real card's library finds no card, and says so without a crash.
    ("MorvantePortIO::morvanteportio", ["Init() = 0", "LitTension(0, 10) = +10000000000.0000"]),
], ids=["simulated card", "real card"])
def test_a_host_project_finds_the_package_and_runs(prefix, tmp_path, target, reads):
    build = tmp_path / "build"
    run(CMAKE, "-S", HOST, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}", f"-DCARD_TARGET={target}",
        f"-DCMAKE_C_COMPILER={CC}")
    run(CMAKE, "--build", build)
    output = run(build / "host")
    assert f"header {VERSION}" in output
    for line in reads:
        assert line in output, output
    soname = "libmorvanteportio-sim.so.1" if target.endswith("-sim") else "libmorvanteportio.so.1"
    assert soname in needed(build / "host"), "linked by SONAME"


@pytest.mark.parametrize("asked, found", [("1.1", True), ("1.0", True), ("1", True), ("1.2", False), ("2.0", False)])
def test_the_package_answers_the_versions_a_host_asks_for(prefix, tmp_path, asked, found):
    result = subprocess.run([CMAKE, "-S", str(HOST), "-B", str(tmp_path / "build"), f"-DCMAKE_PREFIX_PATH={prefix}",
                             f"-DASKED_VERSION={asked}", f"-DCMAKE_C_COMPILER={CC}"],
                            capture_output=True, text=True, timeout=300)
    assert (result.returncode == 0) is found, result.stderr
    if not found:
        assert f"version: {VERSION}" in result.stderr


@pytest.mark.parametrize("module", ["morvanteportio-sim", "morvanteportio"])
def test_a_host_builds_with_pkg_config(prefix, tmp_path, module):
    env = {"PKG_CONFIG_PATH": str(library_folder(prefix) / "pkgconfig")}
    assert run("pkg-config", "--modversion", module, env=env).strip() == VERSION
    flags = run("pkg-config", "--cflags", "--libs", module, env=env).split()
    libdir = run("pkg-config", "--variable=libdir", module, env=env).strip()
    assert Path(libdir).resolve() == library_folder(prefix).resolve()
    run(CC, HOST / "host.c", *flags, f"-Wl,-rpath,{libdir}", "-o", tmp_path / "host")
    output = run(tmp_path / "host")
    assert f"header {VERSION}" in output
    if module.endswith("-sim"):
        assert all(line in output for line in SIMULATED_READS), output


def test_the_installed_adcread_finds_its_libraries_from_bin(prefix):
    output = run(prefix / "bin" / "adcread", "--simulate", "--readings", "1", "--interval", "0", "--format", "csv")
    assert "# card: SIMULATED (the simulated card answered, not a real one)" in output
    check = subprocess.run([str(prefix / "bin" / "adcread"), "--check"], capture_output=True, text=True, timeout=60)
    assert f"library:   {library_folder(prefix).resolve()}/libmorvanteportio.so.1" in check.stdout
    assert "simulated: no" in check.stdout
