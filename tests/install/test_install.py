"""The installed tree and the Debian package, as a host's developer and a lab
PC get them: `cmake --install` into an empty prefix, a host project outside
the tree built against it with find_package and with pkg-config, and the .deb
that CPack makes, listed, unpacked and run. All on the simulated card.

Environment: BUILD (the native build folder), CMAKE, CPACK, CC, PROJECT_VERSION.
"""
import os
import re
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ["BUILD"])
CMAKE, CPACK, CC = os.environ["CMAKE"], os.environ["CPACK"], os.environ["CC"]
VERSION = os.environ["PROJECT_VERSION"]
HOST = Path(__file__).resolve().parent / "host"

# What a host reads from the simulated card's default bench, as host.c prints it.
SIMULATED_READS = ["Init() = 1", "LitTension(0, 10) = +1.2494", "LitTension(1, 10) = -3.3004"]


def run(*command, env=None, cwd=None):
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=300,
                            env={**os.environ, **(env or {})}, cwd=cwd)
    assert result.returncode == 0, f"{command}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


def library_folder(root):
    """Where the tree under `root` keeps libmorvanteportio.so.1 (lib/ or lib/<multiarch>/)."""
    found = sorted(root.rglob("libmorvanteportio.so.1"))
    assert len(found) == 1, f"libmorvanteportio.so.1 under {root}: {found}"
    return found[0].parent


def needed(program):
    return re.findall(r"NEEDED\s+(\S+)", run("objdump", "-p", program))


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    run(CMAKE, "--install", BUILD, "--prefix", root)
    return root


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    """The .deb that CPack makes of the build, its listing, its control fields, and its tree unpacked."""
    out = tmp_path_factory.mktemp("deb")
    run(CPACK, "-G", "DEB", "--config", BUILD / "CPackConfig.cmake", "-B", out)
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    root = out / "root"
    run("dpkg-deb", "-x", debs[0], root)
    return {"deb": debs[0], "listing": run("dpkg-deb", "-c", debs[0]),
            "control": run("dpkg-deb", "-f", debs[0]), "root": root}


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
    assert os.access(prefix / "bin" / "adcread", os.X_OK)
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


# ---- The Debian package ------------------------------------------------------------------


def test_the_deb_lists_the_libraries_adcread_the_header_the_licence_and_its_dependencies(unpacked):
    listing = unpacked["listing"]
    for path in ("/bin/adcread", "/include/morvanteportio.h", "/libmorvanteportio.so.1 -> ",
                 "/libmorvanteportio-sim.so.1 -> ", "/pkgconfig/morvanteportio.pc",
                 "/cmake/MorvantePortIO/MorvantePortIOConfig.cmake", "/share/doc/morvanteportio/LICENSE",
                 "/share/doc/morvanteportio/copyright", "/share/doc/morvanteportio/CHANGELOG.md"):
        assert path in listing, f"{path} is not in the package:\n{listing}"
    control = dict(re.findall(r"^(\S+): (.*)$", unpacked["control"], re.M))
    assert control["Package"] == "morvanteportio" and control["Version"] == VERSION
    # Worked out from the binaries (dpkg-shlibdeps), not written by hand.
    assert re.search(r"libc6 \(>= 2\.\d+\)", control["Depends"]), control["Depends"]
    assert "libstdc++6" in control["Depends"]


def test_the_unpacked_adcread_reads_the_simulated_card(unpacked):
    adcread = next(unpacked["root"].rglob("bin/adcread"))
    output = run(adcread, "--simulate", "--readings", "1", "--interval", "0")
    assert "SIMULATED card" in output.splitlines()[0]
    assert "+1.2494" in output and "-3.3004" in output


def test_a_host_linked_by_soname_runs_from_the_unpacked_tree(unpacked, tmp_path):
    root = unpacked["root"]
    lib = library_folder(root)
    include = next(root.rglob("include/morvanteportio.h")).parent
    run(CC, HOST / "host.c", f"-I{include}", f"-L{lib}", "-lmorvanteportio-sim", "-o", tmp_path / "host")
    assert "libmorvanteportio-sim.so.1" in needed(tmp_path / "host")
    output = run(tmp_path / "host", env={"LD_LIBRARY_PATH": str(lib)})
    assert f"header {VERSION}" in output and all(line in output for line in SIMULATED_READS), output
