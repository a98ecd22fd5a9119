"""The Debian packages, built the distribution's way (debian/, debhelper,
`dpkg-buildpackage -b -us -uc`) from a copy of the source, checked by
Debian's own lintian, and each unpacked on its own with what it depends on:
the development package builds a host, the tools package runs adcread and
shows its manual, the Python package reads the simulated card with Debian's
python3 and no venv. Then installed and purged into a root of their own,
which is left with no file.

Environment: SOURCE (the project's tree), CMAKE, CC, PROJECT_VERSION.
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from helpers import HOST, SIMULATED_READS, library_folder, needed, run

SOURCE = Path(os.environ["SOURCE"])
CMAKE, CC = os.environ["CMAKE"], os.environ["CC"]
VERSION = os.environ["PROJECT_VERSION"]
PYTHON = "/usr/bin/python3"  # Debian's own, whatever python3 comes first on PATH

# What each package is for, and what it must hold (paths as dpkg-deb lists
# them, a pattern each) and never hold.
PACKAGES = {
    "libmorvanteportio1": (
        [r"/usr/lib/x86_64-linux-gnu/libmorvanteportio\.so\.1 -> libmorvanteportio\.so\.1\.\d+\.\d+$",
         r"/usr/lib/x86_64-linux-gnu/libmorvanteportio\.so\.1\.\d+\.\d+$"],
        [r"\.so$", r"\.so -> ", r"\.h$", r"-sim"]),
    "libmorvanteportio-sim1": (
        [r"/usr/lib/x86_64-linux-gnu/libmorvanteportio-sim\.so\.1 -> ", r"libmorvanteportio-sim\.so\.1\.\d+\.\d+$"],
        [r"\.so -> ", r"\.h$", r"libmorvanteportio\.so"]),
    "libmorvanteportio-dev": (
        [r"/usr/include/morvanteportio\.h$", r"/libmorvanteportio\.so -> libmorvanteportio\.so\.1$",
         r"/libmorvanteportio-sim\.so -> libmorvanteportio-sim\.so\.1$", r"/pkgconfig/morvanteportio\.pc$",
         r"/pkgconfig/morvanteportio-sim\.pc$", r"/cmake/MorvantePortIO/MorvantePortIOConfig\.cmake$",
         r"/usr/share/man/man3/morvanteportio\.3\.gz$"],
        [r"\.so\.1\.\d+\.\d+$", r"/bin/"]),
    "morvanteportio-tools": (
        [r"/usr/bin/adcread$", r"/usr/share/man/man1/adcread\.1\.gz$", r"/usr/bin/adcserve$",
         r"/usr/share/man/man1/adcserve\.1\.gz$", r"/lib/systemd/system/adcserve\.service$",
         r"/etc/default/adcserve$"],
        [r"\.so", r"\.h$"]),
    "python3-morvanteportio": (
        [r"/usr/lib/python3/dist-packages/morvanteportio/__init__\.py$",
         r"/usr/lib/python3/dist-packages/morvanteportio/card\.py$",
         r"/usr/lib/python3/dist-packages/morvanteportio-[0-9.]+\.egg-info/"],
        [r"\.so", r"\.dll", r"/lib/standin/"]),  # the system's library, never a copy of its own
}


def copy_of_the_source(target):
    """The project's files, as a clean clone has them (git's list where
    there is one): no build folder, nothing ignored."""
    if (SOURCE / ".git").exists():
        listed = subprocess.run(["git", "-C", str(SOURCE), "ls-files", "-co", "--exclude-standard", "-z"],
                                capture_output=True, check=True).stdout.decode().split("\0")
        for name in filter(None, listed):
            source = SOURCE / name
            if source.is_file():
                (target / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(source, target / name)
    else:
        shutil.copytree(SOURCE, target, ignore=shutil.ignore_patterns("build", "__pycache__"), dirs_exist_ok=True)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The packages and the .changes that dpkg-buildpackage makes."""
    out = tmp_path_factory.mktemp("debian")
    tree = out / "morvanteportio"
    tree.mkdir()
    copy_of_the_source(tree)
    result = subprocess.run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=tree, capture_output=True, text=True,
                            timeout=1200)
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-3000:]
    debs = {path.name.split("_")[0]: path for path in out.glob("*.deb") if "-dbgsym" not in path.name}
    assert sorted(debs) == sorted(PACKAGES)
    return {"debs": debs, "changes": next(out.glob("*.changes")), "out": out}


def unpacked(built, tmp_path, *packages):
    """A root with `packages` unpacked into it, as dpkg would place them."""
    root = tmp_path / "root"
    root.mkdir(parents=True)
    for package in packages:
        run("dpkg-deb", "-x", built["debs"][package], root)
    return root


def control(deb):
    return dict(re.findall(r"^(\S+): (.*)$", run("dpkg-deb", "-f", deb), re.M))


def test_lintian_finds_no_error_and_no_warning(built):
    result = subprocess.run(["lintian", "--fail-on", "error,warning", str(built["changes"])], capture_output=True,
                            text=True, timeout=900)
    said = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert result.returncode == 0 and not said, result.stdout + result.stderr


@pytest.mark.parametrize("package", list(PACKAGES))
def test_each_package_holds_what_it_is_for_and_nothing_of_the_others(built, package):
    listing = run("dpkg-deb", "-c", built["debs"][package])
    paths = [line.split(None, 5)[5] for line in listing.splitlines() if not line.endswith("/")]
    holds, never = PACKAGES[package]
    for pattern in holds:
        assert any(re.search(pattern, path) for path in paths), f"{package} lacks {pattern}:\n{listing}"
    for pattern in never:
        wrong = [path for path in paths if re.search(pattern, path) and "/usr/share/doc/" not in path]
        assert not wrong, f"{package} holds {wrong}"
    fields = control(built["debs"][package])
    assert fields["Version"] == VERSION and len(fields["Description"]) <= 80


def test_the_tools_package_takes_the_panels_chart_from_debian_and_keeps_the_services_options(built, tmp_path):
    # The panel's page loads Debian's dygraphs, which adcserve serves from
    # /usr/share/javascript: the package depends on it and holds no copy.
    deb = built["debs"]["morvanteportio-tools"]
    depends = [name.strip().split()[0] for name in control(deb)["Depends"].split(",")]
    assert "libjs-dygraphs" in depends, depends
    listing = run("dpkg-deb", "-c", deb)
    assert "dygraph" not in listing.lower(), listing
    # /etc/default/adcserve is the administrator's: a conffile, which an
    # upgrade never overwrites unasked; the package's copy is the tree's.
    info = tmp_path / "tools-info"
    run("dpkg-deb", "-e", deb, info)
    assert (info / "conffiles").read_text().split() == ["/etc/default/adcserve"]
    root = unpacked(built, tmp_path, "morvanteportio-tools")
    assert (root / "etc/default/adcserve").read_text() == \
        (SOURCE / "debian/morvanteportio-tools.adcserve.default").read_text()


def test_the_symbols_files_pin_every_export_of_the_libraries(built, tmp_path):
    for package, library in (("libmorvanteportio1", "libmorvanteportio.so.1"),
                             ("libmorvanteportio-sim1", "libmorvanteportio-sim.so.1")):
        info = tmp_path / f"{package}-info"
        run("dpkg-deb", "-e", built["debs"][package], info)
        pinned = set(re.findall(r"^ (\S+)@Base ", (info / "symbols").read_text(), re.M))
        root = unpacked(built, tmp_path / package, package)
        exported = set(re.findall(r" T (\S+)$", run("nm", "-D", "--defined-only", next(root.rglob(library))), re.M))
        assert pinned == exported and {"Init", "OKCarte", "readad", "LitTension", "in_port", "out_port"} <= pinned


def test_the_development_package_alone_builds_a_host_with_find_package_and_pkg_config(built, tmp_path):
    # With what it depends on (the two libraries), and nothing else of ours.
    root = unpacked(built, tmp_path, "libmorvanteportio-dev", "libmorvanteportio1", "libmorvanteportio-sim1")
    lib = library_folder(root)
    build = tmp_path / "build"
    run(CMAKE, "-S", HOST, "-B", build, f"-DCMAKE_PREFIX_PATH={root / 'usr'}", f"-DCMAKE_C_COMPILER={CC}")
    run(CMAKE, "--build", build)
    output = run(build / "host", env={"LD_LIBRARY_PATH": str(lib)})
    assert f"header {VERSION}" in output and all(line in output for line in SIMULATED_READS), output
    env = {"PKG_CONFIG_PATH": str(lib / "pkgconfig")}
    flags = run("pkg-config", "--cflags", "--libs", "morvanteportio-sim", env=env).split()
    run(CC, HOST / "host.c", *flags, "-o", tmp_path / "pc_host")
    assert "libmorvanteportio-sim.so.1" in needed(tmp_path / "pc_host")
    output = run(tmp_path / "pc_host", env={"LD_LIBRARY_PATH": str(lib)})
    assert all(line in output for line in SIMULATED_READS), output


def test_the_tools_package_runs_adcread_and_adcserve_and_shows_the_manual(built, tmp_path):
    root = unpacked(built, tmp_path, "morvanteportio-tools", "libmorvanteportio1", "libmorvanteportio-sim1")
    output = run(root / "usr/bin/adcread", "--simulate", "--readings", "1", "--interval", "0")
    assert "SIMULATED card" in output and "+1.2494" in output and "-3.3004" in output
    manual = run("man", "--no-hyphenation", "--no-justification", "-l", root / "usr/share/man/man1/adcread.1.gz",
                 env={"MANWIDTH": "200", "MAN_KEEP_FORMATTING": ""})
    for option in ("--split-every", "--sync-every", "--simulate", "--check", "Exit status"):
        assert option in manual, manual[:2000]
    assert run(root / "usr/bin/adcserve", "--version").strip() == f"adcserve {VERSION}"


def test_the_python_package_reads_the_simulated_card_with_debians_python3_and_no_venv(built, tmp_path):
    root = unpacked(built, tmp_path, "python3-morvanteportio", "libmorvanteportio1", "libmorvanteportio-sim1")
    # The unpacked library folder stands for the system's: the package carries no library of its own.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MORVANTE", "VIRTUAL_ENV", "PYTHON"))}
    env.update(PYTHONPATH=str(root / "usr/lib/python3/dist-packages"), LD_LIBRARY_PATH=str(library_folder(root)))
    result = subprocess.run([PYTHON, "-c", "import morvanteportio as m\n"
                             "with m.Card(simulate=True) as card:\n"
                             "    print(m.__file__, card.library_path, card.read(1), sep='\\n')"],
                            env=env, capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    module, library, volts = result.stdout.split("\n")[:3]
    assert module.startswith(str(root)) and abs(float(volts) + 3.30) < 0.003, result.stdout
    assert "libmorvanteportio-sim.so.1" in library


def test_installed_then_purged_they_leave_no_file(built, tmp_path):
    # A root of its own, with dpkg's records in it; the maintainer scripts
    # run without a chroot. The Python package is unpacked, not configured:
    # its postinst (py3compile, whose caches its prerm's py3clean removes)
    # runs Debian's python3 against the system's records, not this root's.
    root = tmp_path / "root"
    (root / "var/lib/dpkg/updates").mkdir(parents=True)
    (root / "var/lib/dpkg/info").mkdir()
    (root / "var/lib/dpkg/status").touch()
    dpkg = ["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends", "--force-not-root"]
    native = [name for name in PACKAGES if name != "python3-morvanteportio"]
    run(*dpkg, "-i", *(built["debs"][name] for name in native))
    run(*dpkg, "--unpack", built["debs"]["python3-morvanteportio"])
    assert (root / "usr/bin/adcread").is_file() and (root / "usr/include/morvanteportio.h").is_file()
    python_info = tmp_path / "python-info"
    run("dpkg-deb", "-e", built["debs"]["python3-morvanteportio"], python_info)
    assert "py3compile" in (python_info / "postinst").read_text() and "py3clean" in (python_info / "prerm").read_text()
    run(*dpkg, "--purge", *PACKAGES)
    left = [str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()
            and not str(p.relative_to(root)).startswith("var/lib/dpkg/")]
    assert left == [], left
