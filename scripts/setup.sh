#!/usr/bin/env bash
# Installs, on Debian 12, whatever the build and the tests need and the
# machine lacks, and puts Debian's kernel for tests/vm into the user's cache.
# Safe to run again: it installs and fetches nothing that is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    cmake make gcc g++ binutils
    libgtest-dev googletest          # unit tests (sources too, for the 32-bit build)
    g++-multilib qemu-user-static    # 32-bit x87 suite, run on a 64-bit-only kernel
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
    llvm-14 lld-14 clang-14          # MSVC-format import library and the MSVC host link check
    libclang-rt-14-dev               # the sanitizers and libFuzzer
    wine wine64                      # the 64-bit DLL under a Windows loader
    libcli11-dev                     # adcread's argument parser (header-only)
    libtomlplusplus-dev              # the bench file (TOML), header-only
    libbenchmark-dev                 # the benchmarks
    python3 python3-pytest           # adcread's end-to-end tests
    python3-venv python3-setuptools python3-wheel   # the Python package's wheels
    python3-numpy python3-matplotlib                 # ... and its tests
    python3-tk python3-tqdm xvfb xauth               # the live view in a real window; progress bars
    python3-unicorn                  # the 32-bit DLL on an emulated i486
    qemu-system-x86 busybox-static   # the Linux library on a real kernel (tests/vm)
    libcap2-bin                      # setcap: adcread with raised privileges
    locales                          # a decimal-comma locale the tests make with localedef
    dpkg-dev pkgconf                 # the Debian package's dependencies (dpkg-shlibdeps); pkg-config hosts
    zip unzip                        # the Windows archives, listed and unpacked by the tests
    debhelper dh-python python3-all lintian   # the Debian packages, built and checked the distribution's way
    help2man pandoc man-db           # the manual pages, made from --help and from their Markdown, and shown
    python3-pyvisa python3-pyvisa-py # adcserve read by a real VISA client
    prometheus                       # promtool, and a Prometheus that scrapes adcserve's metrics
    systemd                          # systemd-analyze verify of adcserve's unit
    libboost-dev                     # Boost.Beast's HTTP parser (header-only): adcserve's HTTP side
    libjs-dygraphs                   # the panel's chart, which adcserve serves from Debian's copy
    chromium chromium-driver python3-selenium   # the panel in a real, headless browser: its test and benchmark
    nodejs                           # the panel's modules tested without a browser (node --test)
    libreoffice-calc-nogui python3-openpyxl     # recordings opened by a real spreadsheet, headless, and read back
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# 32-bit Wine, for the 32-bit DLL and programs under a real Windows loader:
# only where this kernel runs 32-bit programs (IA-32 emulation), which one
# small program tells.
if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed'; then
    probe=$(mktemp -d)
    printf 'int main(void) { return 0; }\n' > "$probe/p.c"
    if gcc -m32 "$probe/p.c" -o "$probe/p" 2>/dev/null && "$probe/p" 2>/dev/null; then
        echo "setup: installing wine32:i386 (this kernel runs 32-bit programs)"
        sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends wine32:i386
    else
        echo "setup: this kernel does not run 32-bit programs (no IA-32 emulation), so there is no 32-bit" \
             "Wine here: the win32 preset's tests under Wine will fail and say so"
    fi
    rm -rf "$probe"
fi

# Debian's amd64 kernel for tests/vm, unpacked once into the user's cache
# (apt-get download needs the package lists; fetch them if it cannot).
if ! /usr/bin/python3 tests/vm/machine.py fetch 2>/dev/null; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    /usr/bin/python3 tests/vm/machine.py fetch
fi
