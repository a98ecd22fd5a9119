#!/usr/bin/env python3
"""Puts small faults into a copy of the tree, one at a time, and checks that
the tests catch each. Faults in the card logic must be caught by the unit
tests and the kept fuzz corpus (both part of `ctest --preset native`), and
those marked so by the libFuzzer target fuzz_calls too, started from an empty
corpus within a time limit; faults in the 32-bit DLL by `ctest --preset
win32` (the DLL under 32-bit Wine and on the emulated i486); faults of the
Linux library by `ctest --preset vm` (a real kernel under QEMU); faults of
adcserve's HTTP side by its unit tests, the kept fuzz_http corpus and the
hostile HTTP table (preset "http").

The faults live here, as exact replacements in a copy of the tree; the
library's own code carries no switch for them. A fault whose text is no
longer found in its file is reported as such, so that this list is mended
along with the code it describes.

A fault must make the suite fail quickly and cleanly: for each, the report
gives how long the suite ran until it failed (stopping at its first failure)
and the peak memory of its processes, and a fault caught later than
LIMIT_SECONDS or above LIMIT_MB counts as not caught.

usage: scripts/try-faults.py [--only NAME] [--preset native|win32|vm|http] [--no-fuzz] [--fuzz-seconds S] [--keep]
Exit status 0 when every fault tried is caught, 1 otherwise."""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import List, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIMIT_SECONDS = 60   # a fault makes the suite fail within this ...
LIMIT_MB = 1024      # ... and below this peak memory
# The unit tests and the corpus run with this much address space at most, so
# that a fault that eats memory ends in a failed allocation, not in the
# kernel's out-of-memory killer.
ADDRESS_SPACE = 4 << 30


@dataclass
class Fault:
    name: str
    edits: List[Tuple[str, str, str]]  # (file, text, what it becomes)
    preset: str = "native"  # whose tests must catch it
    fuzz: bool = False      # fuzz_calls must find it too


# The scale and the mean computed under whatever floating-point settings the
# host left.
HOST_FLOAT_STATE = [("src/card/conversion.cpp", "    const IeeeDoubleArithmetic arithmetic;\n", ""),
                    ("src/card/averaging.cpp", "    const IeeeDoubleArithmetic arithmetic;\n", "")]

FAULTS = [
    # ---- The card logic: the unit tests, the kept corpus, fuzz_calls ----
    Fault("clock read after the status port", [("src/card/conversion.cpp",
          """        late = timed_out(t0, platform::backend.elapsed_ms());
        if ((in_port(status_port) & busy_mask[channel]) == 0)
            break;""",
          """        const bool idle = (in_port(status_port) & busy_mask[channel]) == 0;
        late = timed_out(t0, platform::backend.elapsed_ms());
        if (idle)
            break;""")]),
    Fault("time-out at more than 100 ms", [("src/card/conversion.cpp",
          "return ms >= timeout_ms;", "return ms > timeout_ms;")], fuzz=True),
    Fault("channel 1 polls bit 0", [("src/card/registers.h",
          "busy_mask[channel_count] = {0x01, 0x02};", "busy_mask[channel_count] = {0x01, 0x01};")], fuzz=True),
    Fault("the driver-family probe reads the data ports", [("src/card/detection.cpp",
          """    start_conversion(0);
    return wait_conversion(0);""",
          """    start_conversion(0);
    const bool found = wait_conversion(0);
    if (found)
        fetch_code(0);
    return found;""")], fuzz=True),
    Fault("a pass that reaches 100 ms but finds the card idle counts as a success", [("src/card/conversion.cpp",
          """        if ((in_port(status_port) & busy_mask[channel]) == 0)
            break;""",
          """        if ((in_port(status_port) & busy_mask[channel]) == 0) {
            late = false;
            break;
        }""")], fuzz=True),
    Fault("the probe runs on channel 1", [("src/card/detection.cpp",
          """        return !is_no_reading(readad(0));
    start_conversion(0);
    return wait_conversion(0);""",
          """        return !is_no_reading(readad(1));
    start_conversion(1);
    return wait_conversion(1);""")], fuzz=True),
    Fault("the status port at 0x285", [("src/card/registers.h",
          "constexpr int status_port = 0x284;", "constexpr int status_port = 0x285;")], fuzz=True),
    Fault("the arithmetic done under the host's rounding direction", HOST_FLOAT_STATE),
    # Each of these makes a test that expects an immediate refusal run 2^31
    # conversions on the fake platform: caught by its bound, not by memory.
    Fault("LitTension no longer checking the card flag", [("src/card/averaging.cpp",
          "    if (!card_present())\n        return NO_READING;\n", "")]),
    Fault("a failed probe leaving the flag as it was", [("src/card/detection.cpp",
          "    morvante::card::carte_ok.store(found, std::memory_order_relaxed);",
          "    if (found)\n        morvante::card::carte_ok.store(found, std::memory_order_relaxed);")]),
    Fault("the driver-path probe converting channel 1", [("src/card/detection.cpp",
          "    start_conversion(0);\n    return wait_conversion(0);",
          "    start_conversion(1);\n    return wait_conversion(1);")]),

    # ---- The 32-bit DLL: the win32 preset ----
    Fault("the DLL's functions exported with the C calling convention", [("include/morvanteportio.h.in",
          "#if defined(_WIN32) && !defined(_WIN64)\n#  define MORVANTEPORTIO_CALL __stdcall",
          "#if defined(_WIN32) && !defined(_WIN64) && !defined(MORVANTEPORTIO_BUILDING)\n"
          "#  define MORVANTEPORTIO_CALL __stdcall")], preset="win32"),
    Fault("IN and OUT on an NT kernel that says 98", [("src/platform/win32.cpp",
          "instructions_allowed_bit = nt_kernel ? 0 : win9x_family_bit;",
          "instructions_allowed_bit = win9x_family_bit;")], preset="win32"),
    Fault("a time-out of 50 ms", [("src/card/conversion.cpp",
          "return ms >= timeout_ms;", "return ms >= timeout_ms / 2;")], preset="win32"),
    Fault("the arithmetic done under the host's x87 settings", HOST_FLOAT_STATE, preset="win32"),
    Fault("adcread.exe with the argument parser's filesystem support", [("tools/CMakeLists.txt",
          "CLI11_HAS_FILESYSTEM=0", "CLI11_HAS_FILESYSTEM=1")], preset="win32"),
    Fault("the stand-in DlPortIO.dll beside the programs", [("sim/CMakeLists.txt",
          "RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/simulator", "RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}"),
          ("sim/CMakeLists.txt", "file(REMOVE ${CMAKE_BINARY_DIR}/DlPortIO.dll)", "")], preset="win32"),
    Fault("adcread.exe blind to the stand-in", [("tools/card_library/load_win32.cpp",
          'return driver && GetProcAddress(driver, MORVANTEPORTIO_STANDIN_MARK) != nullptr;', "return false;")], preset="win32"),

    # ---- The Linux library on a real kernel: the vm preset ----
    Fault("no grant for a thread of its own", [("src/platform/linux.cpp",
          """bool thread_may_access(std::uint16_t port) {
    if (holds(port))""",
          """bool thread_may_access(std::uint16_t port) {
    if (holds(port) || true)""")], preset="vm"),
    Fault("no /dev/port where ioperm is refused", [("src/platform/linux_decision.cpp",
          "    const int fd = linux_sys::open_dev_port();", "    const int fd = -2;  // ENOENT: no /dev/port")], preset="vm"),
    Fault("the wrong nibble of the low data byte", [("src/card/conversion.cpp",
          "return (high << 4) | (low >> 4);", "return (high << 4) | (low & 0x0F);")], preset="vm"),
    Fault("a time-out of 50 ms on Linux", [("src/card/conversion.cpp",
          "return ms >= timeout_ms;", "return ms >= timeout_ms / 2;")], preset="vm"),
    Fault("a start byte written twice", [("src/card/conversion.cpp",
          "    out_port(channel_port[channel], start_byte);\n",
          "    out_port(channel_port[channel], start_byte);\n    out_port(channel_port[channel], start_byte);\n")],
          preset="vm"),

    # ---- adcserve's HTTP side: its unit tests, fuzz_http's corpus, the hostile table ----
    Fault("an encoded NUL let through to the routes", [("tools/adcserve/http_request.cpp",
          "        if (ch == '\\0') {", "        if (false) {")], preset="http"),
    Fault("no connection closed past the bound", [("tools/adcserve/connections.cpp",
          "    if (live < side_.most)\n        return true;", "    return true;")], preset="http"),
    Fault("refusals without the security headers", [("tools/adcserve/http.cpp",
          "    return head_of(status, \"application/json\", static_cast<long long>(body.size()), false, extra) + body;",
          "    return \"HTTP/1.1 \" + std::to_string(status) + \" \" + reason_of(status) + \"\\r\\nContent-Length: \" +\n"
          "           std::to_string(body.size()) + \"\\r\\n\\r\\n\" + body;")], preset="http"),
    Fault("a trickled head never timed out", [("tools/adcserve/http.cpp",
          "        return started_s_ + server_.request_within_s;",
          "        return started_s_ + 1e9;")], preset="http"),
    Fault("a token of the right length taken for the token", [("tools/adcserve/http.cpp",
          "    return difference == 0;", "    return given.size() == secret.size();")], preset="http"),
    Fault("chunk-size lines and trailers let past their bound", [("tools/adcserve/http_request.cpp",
          "    return (framing < longest_framing ? longest_framing - framing : 0) + chunk;",
          "    return std::numeric_limits<std::size_t>::max() + 0 * (framing + chunk);")], preset="http"),
    # The uncaught throw: a trailer field of 64 KiB reaches Beast, whose
    # throw nothing in the reader catches.
    Fault("a trailer's throw let out of the request reader", [("tools/adcserve/http_request.cpp",
          "    return (framing < longest_framing ? longest_framing - framing : 0) + chunk;",
          "    return std::numeric_limits<std::size_t>::max() + 0 * (framing + chunk);"),
          ("tools/adcserve/http_request.cpp",
           "    try {\n        return read(data, size);\n    } catch",
           "    return read(data, size);\n    try {\n    } catch")], preset="http"),
    Fault("a throw on a connection's thread left to end the process", [("tools/adcserve/connections.h",
          "        return talk();\n    } catch (const std::exception& e) {",
          "        return talk();\n    } catch (const std::bad_alloc& e) {"),
          ("tools/adcserve/connections.h",
           "    } catch (...) {\n        return \"the server failed on it: an exception of no standard kind\";\n    }\n",
           "    }\n")], preset="http"),
    Fault("no 100 Continue", [("tools/adcserve/http.cpp",
          "            if (reader_.continue_now() && !send_all(", "            if (false && !send_all(")], preset="http"),
    Fault("a name that begins with the machine's taken for it", [("tools/adcserve/http_request.cpp",
          "        if (name == own)\n", "        if (name == own || name.rfind(own + \".\", 0) == 0)\n")],
          preset="http"),
    Fault("an HTTP/1.1 request without a Host served", [("tools/adcserve/http.cpp",
          "        return request.version >= 11 ? \"an HTTP/1.1 request gives its Host\" : \"\";",
          "        return \"\";")], preset="http"),
    Fault("a long answer past its share served", [("tools/adcserve/http.cpp",
          "    if (holding >= share_of(share).most)\n        return false;\n", "")], preset="http"),
    Fault("a reader below the floor rate kept", [("tools/adcserve/http.cpp",
          "    if (rate_ < floor_bytes_per_s)\n        return false;\n", "")], preset="http"),
]


def run(cmd, cwd, log, timeout=None):
    with open(log, "a") as out:
        out.write(f"$ {' '.join(cmd)}\n")
        out.flush()
        return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode


@dataclass
class Ran:
    status: int
    seconds: float  # wall time until it ended
    peak_mb: float  # the most resident memory of any of its processes

    def __str__(self):
        return f"failed after {self.seconds:.1f} s, peak {self.peak_mb:.0f} MB"

    def within_limits(self):
        return self.seconds <= LIMIT_SECONDS and self.peak_mb <= LIMIT_MB


def measured(cmd, cwd, log, timeout, address_space=None, env=None):
    """Runs `cmd` as run() does, and measures it: its wall time, and the peak
    resident memory of its processes (wait4 gives the most of the child and
    of every descendant it waited for)."""
    limit = (lambda: resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))) if address_space else None
    with open(log, "a") as out:
        out.write(f"$ {' '.join(cmd)}\n")
        out.flush()
        started = time.monotonic()
        child = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, preexec_fn=limit, env=env)
        while True:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() - started > timeout:
                child.kill()
                pid, status, usage = os.wait4(child.pid, 0)
                break
            time.sleep(0.02)
        child.returncode = os.waitstatus_to_exitcode(status)  # so that Popen does not wait for it again
    return Ran(child.returncode, time.monotonic() - started, usage.ru_maxrss / 1024)


def copy_tree(to):
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT, check=True,
                           capture_output=True).stdout.decode().split("\0")
    for name in filter(None, files):
        source = os.path.join(ROOT, name)
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(os.path.join(to, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(to, name))


def apply(tree, fault):
    """Puts the fault in. Returns the files' texts from before, to put back
    (a fault that takes a line out cannot be undone by replacing text), or
    None if a text is not there once."""
    before = {}
    for file, old, new in fault.edits:
        path = os.path.join(tree, file)
        text = open(path).read()
        if text.count(old) != 1:
            restore(tree, before)
            return None
        before.setdefault(file, text)
        with open(path, "w") as f:
            f.write(text.replace(old, new))
    return before


def restore(tree, before):
    for file, text in before.items():
        with open(os.path.join(tree, file), "w") as f:
            f.write(text)


class Native:
    """The unit tests and the kept corpus, from a lean build of the suite;
    fuzz_calls from a clang build."""

    def __init__(self, tree, log, fuzz):
        self.tree, self.log = tree, log
        self.suite, self.fuzz_build = os.path.join(tree, "build-suite"), os.path.join(tree, "build-fuzz")
        if run(["cmake", "-S", tree, "-B", self.suite, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                "-DMORVANTE_PYTHON=OFF"], tree, log):
            sys.exit(f"the suite's build cannot be configured; see {log}")
        if fuzz and run(["cmake", "-S", tree, "-B", self.fuzz_build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                         "-DCMAKE_C_COMPILER=clang-14", "-DCMAKE_CXX_COMPILER=clang++-14",
                         "-DMORVANTE_SANITIZE=address,undefined", "-DMORVANTE_FUZZ=ON"], tree, log):
            sys.exit(f"the fuzz build cannot be configured; see {log}")

    def verdict(self, fault, fuzz_seconds):
        if run(["cmake", "--build", self.suite, "-j2", "--target", "morvante_tests", "fuzz_calls_corpus"],
               self.tree, self.log):
            return None
        unit_tests = [os.path.join(self.suite, "tests", "morvante_tests"), "--gtest_brief=1", "--gtest_fail_fast"]
        corpus = [os.path.join(self.suite, "tests", "fuzz", "fuzz_calls_corpus"),
                  os.path.join(self.tree, "tests", "fuzz", "corpus")]
        caught = []
        for name, cmd in (("unit tests", unit_tests), ("fuzz corpus", corpus)):
            ran = measured(cmd, self.tree, self.log, timeout=600, address_space=ADDRESS_SPACE)
            if ran.status != 0:
                caught.append((name, ran))
        verdict = caught_verdict(caught, "the suite")
        if fault.fuzz and fuzz_seconds:
            verdict += "; " + self.try_fuzz(fuzz_seconds)
        return verdict

    def try_fuzz(self, seconds):
        if run(["cmake", "--build", self.fuzz_build, "-j2", "--target", "fuzz_calls"], self.tree, self.log):
            return "MISSED: fuzz_calls does not build with it"
        empty = tempfile.mkdtemp(dir=self.tree, prefix="corpus-")
        output = os.path.join(empty, "output.txt")
        started = time.monotonic()
        status = run([os.path.join(self.fuzz_build, "fuzz_calls"), f"-max_total_time={seconds}", "-timeout=10",
                      f"-artifact_prefix={empty}/", empty], self.tree, output, timeout=seconds + 120)
        took = time.monotonic() - started
        with open(output) as f:
            text = f.read()
        with open(self.log, "a") as f:
            f.write(text)
        broken = [line.split("invariant broken: ", 1)[1] for line in text.splitlines() if "invariant broken: " in line]
        if status == 0 or not broken:
            return f"MISSED by fuzz_calls in {seconds} s" + ("" if status == 0 else " (it stopped for another reason)")
        return f"fuzz_calls from an empty corpus in {took:.1f} s: {broken[0]}"


class Win32:
    """`ctest --preset win32` in the copy, after a build of the sound tree, so
    that where a fault breaks the build of the hosts (an import library made
    from the DLL's objects, say), the DLL alone is rebuilt and run beside the
    hosts built before."""

    def __init__(self, tree, log):
        self.tree, self.log = tree, log
        if run(["cmake", "--preset", "win32"], tree, log) or run(["cmake", "--build", "--preset", "win32"], tree, log):
            sys.exit(f"the win32 preset does not build; see {log}")

    def verdict(self, fault, fuzz_seconds):
        how = ""
        if run(["cmake", "--build", "--preset", "win32"], self.tree, self.log):
            if run(["cmake", "--build", os.path.join(self.tree, "build", "win32"), "--target", "morvanteportio"],
                   self.tree, self.log):
                return "caught: the DLL does not build with it"
            how = "the build fails with it; with the DLL alone rebuilt, "
        output = os.path.join(self.tree, "win32-ctest.txt")
        if os.path.exists(output):
            os.remove(output)
        ran = measured(["ctest", "--preset", "win32", "--stop-on-failure"], self.tree, output, timeout=1800)
        with open(output) as f:
            text = f.read()
        with open(self.log, "a") as f:
            f.write(text)
        if ran.status == 0:
            return how + "MISSED by the win32 preset"
        failed = re.findall(r"^\s*\d+ - (\S+) \(", text, re.M)
        first = re.search(r"\*\*\*(?:Failed|Timeout|Exception)[^\n]*?([0-9.]+) sec", text)
        took = f"; that test ran {first.group(1)} s" if first else ""
        return how + caught_verdict([(f"win32 preset ({', '.join(failed) or 'its tests fail'}{took})", ran)], "")


class RealKernel:
    """tests/vm: the Linux library, adcread and the probe from a lean build,
    on Debian's kernel under QEMU."""

    def __init__(self, tree, log):
        self.tree, self.log = tree, log
        self.build = os.path.join(tree, "build-vm")
        if run(["cmake", "-S", tree, "-B", self.build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                "-DMORVANTE_PYTHON=OFF"], tree, log):
            sys.exit(f"the vm build cannot be configured; see {log}")

    def verdict(self, fault, fuzz_seconds):
        if run(["cmake", "--build", self.build, "-j2", "--target", "morvanteportio", "adcread", "vm_probe"],
               self.tree, self.log):
            return None
        library = os.path.realpath(os.path.join(self.build, "libmorvanteportio.so"))
        env = dict(os.environ, VM_LIBRARY=library, VM_ADCREAD=os.path.join(self.build, "adcread"),
                   VM_PROBE=os.path.join(self.build, "tests", "vm", "vm_probe"))
        output = os.path.join(self.tree, "vm-pytest.txt")
        if os.path.exists(output):
            os.remove(output)
        ran = measured(["/usr/bin/python3", "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                        os.path.join(self.tree, "tests", "vm", "test_real_kernel.py")],
                       self.tree, output, timeout=1800, env=env)
        with open(output) as f:
            text = f.read()
        with open(self.log, "a") as f:
            f.write(text)
        if ran.status == 0:
            return "MISSED by the vm preset"
        failed = re.findall(r"^FAILED \S+?::(.+?)(?: - .*)?$", text, re.M)
        return caught_verdict([(f"vm preset ({', '.join(failed) or 'its tests fail'})", ran)], "")


class HttpSide:
    """adcserve's unit tests, the kept fuzz_http corpus and the hostile HTTP
    table, from a lean build."""

    def __init__(self, tree, log):
        self.tree, self.log = tree, log
        self.build = os.path.join(tree, "build-http")
        if run(["cmake", "-S", tree, "-B", self.build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                "-DMORVANTE_PYTHON=OFF"], tree, log):
            sys.exit(f"the http build cannot be configured; see {log}")

    def verdict(self, fault, fuzz_seconds):
        if run(["cmake", "--build", self.build, "-j2", "--target", "adcserve", "adcserve_tests", "fuzz_http_corpus"],
               self.tree, self.log):
            return None
        env = dict(os.environ, ADCSERVE=os.path.join(self.build, "adcserve"))
        checks = (
            ("unit tests", [os.path.join(self.build, "tests", "adcserve_tests"), "--gtest_brief=1", "--gtest_fail_fast",
                            "--gtest_filter=Http*"]),
            ("fuzz_http corpus", [os.path.join(self.build, "tests", "fuzz", "fuzz_http_corpus"),
                                  os.path.join(self.tree, "tests", "fuzz", "http_corpus")]),
            ("hostile HTTP table", ["/usr/bin/python3", "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                                    os.path.join(self.tree, "tests", "adcserve", "test_http_hostile.py")]),
        )
        caught = []
        for name, cmd in checks:
            ran = measured(cmd, self.tree, self.log, timeout=600, env=env)
            if ran.status != 0:
                caught.append((name, ran))
        return caught_verdict(caught, "the HTTP side's tests")


def caught_verdict(caught, suite):
    """What caught the fault, how fast and in how much memory; a catch over
    the limits is no catch."""
    if not caught:
        return f"MISSED by {suite}"
    said = "; ".join(f"{name}: {ran}" for name, ran in caught)
    if not all(ran.within_limits() for _, ran in caught):
        return f"caught, but not within {LIMIT_SECONDS} s and {LIMIT_MB} MB (MISSED as a quick failure): {said}"
    return f"caught by the {said}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", help="the one fault to try (a part of its name)")
    parser.add_argument("--preset", choices=["native", "win32", "vm", "http"], help="only the faults this preset must catch")
    parser.add_argument("--no-fuzz", action="store_true", help="leave out the libFuzzer runs")
    parser.add_argument("--fuzz-seconds", type=int, default=60, help="time fuzz_calls has to find each (60)")
    parser.add_argument("--keep", action="store_true", help="keep the copy of the tree and its builds")
    args = parser.parse_args()
    faults = [f for f in FAULTS if (not args.only or args.only in f.name) and (not args.preset or f.preset == args.preset)]
    if not faults:
        sys.exit("no fault is named so")
    fuzz_seconds = 0 if args.no_fuzz else args.fuzz_seconds

    tree = tempfile.mkdtemp(prefix="morvante-faults-")
    log = os.path.join(tree, "try-faults.log")
    print(f"copy of the tree and the builds' output: {tree}")
    copy_tree(tree)
    checkers = {}
    missed = 0
    for fault in faults:
        if fault.preset not in checkers:
            checkers[fault.preset] = {
                "native": lambda: Native(tree, log, fuzz_seconds and any(f.fuzz for f in faults)),
                "win32": lambda: Win32(tree, log),
                "vm": lambda: RealKernel(tree, log),
                "http": lambda: HttpSide(tree, log),
            }[fault.preset]()
        before = apply(tree, fault)
        if before is None:
            print(f"?? {fault.name}: its text is not where this list says; mend the list")
            missed += 1
            continue
        try:
            verdict = checkers[fault.preset].verdict(fault, fuzz_seconds)
        finally:
            restore(tree, before)
        if verdict is None:
            print(f"?? {fault.name}: the suite does not build with it; see {log}")
            missed += 1
            continue
        missed += "MISSED" in verdict
        print(f"{'!!' if 'MISSED' in verdict else 'ok'} {fault.name}: {verdict}", flush=True)
    if args.keep:
        print(f"kept {tree}")
    else:
        shutil.rmtree(tree, ignore_errors=True)
    print("every fault caught" if not missed else f"{missed} fault(s) not caught")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
