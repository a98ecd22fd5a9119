#!/usr/bin/env bash
# Installs what is missing, then builds and tests every preset: the native
# libraries and their suite; the Linux library on a real kernel under QEMU
# (vm); the unit tests as a 32-bit x87 program (x87); both Windows DLLs (PE checks, import libraries, each
# DLL under the Wine of its bitness, the 32-bit DLL on an emulated i486); the
# native suite under AddressSanitizer with UndefinedBehaviorSanitizer and
# under ThreadSanitizer; and the fuzz target, over its corpus and for a
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for preset in native vm x87 win32 win64 asan tsan fuzz; do
    echo "=== $preset"
    cmake --workflow --preset "$preset"
done
