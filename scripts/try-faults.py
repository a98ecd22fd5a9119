#!/usr/bin/env python3
"""Puts small faults into a copy of the card code, one at a time, and checks
that the tests catch each: the unit tests and the kept fuzz corpus (both part
of `ctest --preset native`), and, for the faults marked so, the libFuzzer
target fuzz_calls started from an empty corpus within a time limit.

The faults live here, as exact replacements in a copy of the tree; the
library's own code carries no switch for them. A fault whose text is no
longer found in its file is reported as such, so that this list is mended
along with the code it describes.

usage: scripts/try-faults.py [--only NAME] [--no-fuzz] [--fuzz-seconds S] [--keep]
Exit status 0 when every fault is caught, 1 otherwise."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclass
class Fault:
    name: str
    file: str
    old: str
    new: str
    fuzz: bool  # fuzz_calls must find it too


FAULTS = [
    Fault("clock read after the status port", "src/card/conversion.cpp",
          """        late = timed_out(t0, platform::backend.elapsed_ms());
        if ((in_port(status_port) & busy_mask[channel]) == 0)
            break;""",
          """        const bool idle = (in_port(status_port) & busy_mask[channel]) == 0;
        late = timed_out(t0, platform::backend.elapsed_ms());
        if (idle)
            break;""", fuzz=False),
    Fault("time-out at more than 100 ms", "src/card/conversion.cpp",
          "return ms >= timeout_ms;", "return ms > timeout_ms;", fuzz=True),
    Fault("channel 1 polls bit 0", "src/card/registers.h",
          "busy_mask[channel_count] = {0x01, 0x02};", "busy_mask[channel_count] = {0x01, 0x01};", fuzz=True),
    Fault("the driver-family probe reads the data ports", "src/card/detection.cpp",
          """    start_conversion(0);
    return wait_conversion(0);""",
          """    start_conversion(0);
    const bool found = wait_conversion(0);
    if (found)
        fetch_code(0);
    return found;""", fuzz=True),
    Fault("a pass that reaches 100 ms but finds the card idle counts as a success", "src/card/conversion.cpp",
          """        if ((in_port(status_port) & busy_mask[channel]) == 0)
            break;""",
          """        if ((in_port(status_port) & busy_mask[channel]) == 0) {
            late = false;
            break;
        }""", fuzz=True),
    Fault("the probe runs on channel 1", "src/card/detection.cpp",
          """        return !is_no_reading(readad(0));
    start_conversion(0);
    return wait_conversion(0);""",
          """        return !is_no_reading(readad(1));
    start_conversion(1);
    return wait_conversion(1);""", fuzz=True),
    Fault("the status port at 0x285", "src/card/registers.h",
          "constexpr int status_port = 0x284;", "constexpr int status_port = 0x285;", fuzz=True),
]


def run(cmd, cwd, log, timeout=None):
    with open(log, "a") as out:
        out.write(f"$ {' '.join(cmd)}\n")
        out.flush()
        return subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode


def copy_tree(to):
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT, check=True,
                           capture_output=True).stdout.decode().split("\0")
    for name in filter(None, files):
        source = os.path.join(ROOT, name)
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(os.path.join(to, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(to, name))


def apply(tree, fault, undo=False):
    path = os.path.join(tree, fault.file)
    text = open(path).read()
    old, new = (fault.new, fault.old) if undo else (fault.old, fault.new)
    if text.count(old) != 1:
        return False
    with open(path, "w") as f:
        f.write(text.replace(old, new))
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", help="the one fault to try (a part of its name)")
    parser.add_argument("--no-fuzz", action="store_true", help="leave out the libFuzzer runs")
    parser.add_argument("--fuzz-seconds", type=int, default=60, help="time fuzz_calls has to find each (60)")
    parser.add_argument("--keep", action="store_true", help="keep the copy of the tree and its builds")
    args = parser.parse_args()
    faults = [f for f in FAULTS if not args.only or args.only in f.name]
    if not faults:
        sys.exit(f"no fault's name contains {args.only!r}")

    tree = tempfile.mkdtemp(prefix="morvante-faults-")
    log = os.path.join(tree, "try-faults.log")
    print(f"copy of the tree and the builds' output: {tree}")
    copy_tree(tree)
    suite, fuzz = os.path.join(tree, "build-suite"), os.path.join(tree, "build-fuzz")
    if run(["cmake", "-S", tree, "-B", suite, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DMORVANTE_X87_SUITE=OFF",
            "-DMORVANTE_PYTHON=OFF"], tree, log):
        sys.exit(f"the suite's build cannot be configured; see {log}")
    want_fuzz = not args.no_fuzz and any(f.fuzz for f in faults)
    if want_fuzz and run(["cmake", "-S", tree, "-B", fuzz, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                          "-DCMAKE_C_COMPILER=clang-14", "-DCMAKE_CXX_COMPILER=clang++-14",
                          "-DMORVANTE_SANITIZE=address,undefined", "-DMORVANTE_FUZZ=ON"], tree, log):
        sys.exit(f"the fuzz build cannot be configured; see {log}")

    unit_tests = [os.path.join(suite, "tests", "morvante_tests"), "--gtest_brief=1"]
    corpus = [os.path.join(suite, "tests", "fuzz", "fuzz_calls_corpus"), os.path.join(tree, "tests", "fuzz", "corpus")]
    missed = 0
    for fault in faults:
        if not apply(tree, fault):
            print(f"?? {fault.name}: its text is not in {fault.file} once; mend this list")
            missed += 1
            continue
        try:
            if run(["cmake", "--build", suite, "-j2", "--target", "morvante_tests", "fuzz_calls_corpus"], tree, log):
                print(f"?? {fault.name}: the suite does not build with it; see {log}")
                missed += 1
                continue
            caught_by = [name for name, cmd in (("unit tests", unit_tests), ("fuzz corpus", corpus))
                         if run(cmd, tree, log, timeout=600) != 0]
            verdict = f"caught by the {' and the '.join(caught_by)}" if caught_by else "MISSED by the suite"
            missed += not caught_by
            if fault.fuzz and not args.no_fuzz:
                verdict += "; " + try_fuzz(tree, fuzz, log, args.fuzz_seconds)
                missed += "MISSED" in verdict.split(";")[-1]
            print(f"{'ok' if 'MISSED' not in verdict else '!!'} {fault.name}: {verdict}")
        finally:
            apply(tree, fault, undo=True)
    if args.keep:
        print(f"kept {tree}")
    else:
        shutil.rmtree(tree, ignore_errors=True)
    print("every fault caught" if not missed else f"{missed} fault(s) not caught")
    return 1 if missed else 0


def try_fuzz(tree, build, log, seconds):
    if run(["cmake", "--build", build, "-j2", "--target", "fuzz_calls"], tree, log):
        return "MISSED: fuzz_calls does not build with it"
    empty = tempfile.mkdtemp(dir=tree, prefix="corpus-")
    output = os.path.join(empty, "output.txt")
    started = time.monotonic()
    status = run([os.path.join(build, "fuzz_calls"), f"-max_total_time={seconds}", "-timeout=10",
                  f"-artifact_prefix={empty}/", empty], tree, output, timeout=seconds + 120)
    took = time.monotonic() - started
    with open(output) as f:
        text = f.read()
    with open(log, "a") as f:
        f.write(text)
    broken = [line.split("invariant broken: ", 1)[1] for line in text.splitlines() if "invariant broken: " in line]
    if status == 0 or not broken:
        return f"MISSED by fuzz_calls in {seconds} s" + ("" if status == 0 else " (it stopped for another reason)")
    return f"fuzz_calls from an empty corpus in {took:.1f} s: {broken[0]}"


if __name__ == "__main__":
    sys.exit(main())
