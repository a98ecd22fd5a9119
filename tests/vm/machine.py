"""A real Linux kernel on an emulated PC whose I/O bus holds the card.

The kernel is Debian's own amd64 one (the package linux-image-amd64 depends
on), fetched with `apt-get download` and unpacked once into a cache; QEMU
boots the ELF image inside it through its PVH entry, which spares the minutes
of self-decompression under emulation. The card is five of QEMU's isa-debugcon
devices at 0x280..0x284: a read gives a fixed byte, and every byte written goes
to a file, so a test knows exactly which bytes reached which port. The
userland is busybox, this machine's own dynamic loader and libraries, the
card library, adcread and a probe; /init runs the commands it is given and
powers off.

    python3 machine.py fetch     # puts the kernel into the cache (scripts/setup.sh does)
"""
import lzma
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import zlib

CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "morvanteportio", "kernels")
PACKAGE = "linux-image-amd64"
BUSYBOX = "/bin/busybox"
CARD_DIR = "/opt/card"  # the library and adcread, side by side, in the machine

# The card: the status port idles with its busy bits clear (the other bits
# set, which the library must ignore) or reads busy on both channels.
STATUS_IDLE = 0xFC
STATUS_BUSY = 0x03
# The data bytes differ in their two nibbles, and the two channels' codes
# (0xA53, 0x4BD) are not mirror images about mid-scale.
DATA_BYTES = {0x280: 0xA5, 0x281: 0x3C, 0x282: 0x4B, 0x283: 0xD2}
CARD_PORTS = (0x280, 0x281, 0x282, 0x283, 0x284)


class MachineError(Exception):
    """Why the machine cannot be had here, in one line."""


# ---- The kernel -----------------------------------------------------------------------


def kernel_package():
    """The versioned package linux-image-amd64 depends on (not the -cloud
    flavour, which lacks /dev/port)."""
    out = subprocess.run(["apt-cache", "depends", PACKAGE], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        line = line.strip()
        if not line.startswith("Depends: "):
            continue
        name = line.removeprefix("Depends: ")
        if name.startswith("linux-image-") and name.endswith("-amd64") and "cloud" not in name:
            return name
    raise MachineError(f"apt-cache knows no package that {PACKAGE} depends on; run apt-get update")


def vmlinux_of(bzimage):
    """The ELF kernel inside a compressed bzImage (xz or gzip)."""
    data = open(bzimage, "rb").read()
    for magic, decompressor in ((b"\xfd7zXZ\x00", lambda: lzma.LZMADecompressor()),
                                (b"\x1f\x8b\x08", lambda: zlib.decompressobj(16 + zlib.MAX_WBITS))):
        at = data.find(magic)
        while at >= 0:
            try:
                elf = decompressor().decompress(data[at:])
                if elf[:4] == b"\x7fELF":
                    return elf
            except (lzma.LZMAError, zlib.error):
                pass
            at = data.find(magic, at + 1)
    raise MachineError(f"{bzimage} holds no xz or gzip kernel image")


def _unpack(package, member, work):
    """Fetches `package` into `work` and unpacks the files that `member` (a
    tar wildcard) names; gives the folder they went into."""
    got = subprocess.run(["apt-get", "download", package], cwd=work, capture_output=True, text=True)
    debs = [f for f in os.listdir(work) if f.endswith(".deb")]
    if got.returncode != 0 or not debs:
        raise MachineError(f"apt-get download {package} failed: {got.stderr.strip().splitlines()[-1:]}")
    tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", os.path.join(work, debs[0])], stdout=subprocess.PIPE)
    unpacked = subprocess.run(["tar", "-x", "-C", work, "--wildcards", member], stdin=tar.stdout,
                              capture_output=True, text=True)
    tar.wait()
    if unpacked.returncode != 0:
        raise MachineError(f"{debs[0]} holds no {member}: {unpacked.stderr.strip()}")
    return work


def kernel():
    """The path of the cached ELF kernel, fetching it first if need be."""
    package = kernel_package()
    vmlinux = os.path.join(CACHE, package, "vmlinux")
    if os.path.exists(vmlinux):
        return vmlinux
    os.makedirs(os.path.dirname(vmlinux), exist_ok=True)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(vmlinux)) as work:
        boot = os.path.join(_unpack(package, "./boot/vmlinuz-*", work), "boot")
        image = vmlinux_of(os.path.join(boot, next(f for f in os.listdir(boot) if f.startswith("vmlinuz-"))))
        with open(vmlinux + ".part", "wb") as f:
            f.write(image)
        os.replace(vmlinux + ".part", vmlinux)
    return vmlinux


def network_module():
    """The path of the cached e1000 driver of the same kernel (a module in
    Debian's kernel), for a machine with a network card."""
    package = kernel_package()
    module = os.path.join(CACHE, package, "e1000.ko")
    if os.path.exists(module):
        return module
    os.makedirs(os.path.dirname(module), exist_ok=True)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(module)) as work:
        _unpack(package, "./lib/modules/*/kernel/drivers/net/ethernet/intel/e1000/e1000.ko", work)
        found = [os.path.join(d, f) for d, _, fs in os.walk(work) for f in fs if f == "e1000.ko"]
        if not found:
            raise MachineError(f"{package} holds no e1000.ko")
        shutil.copyfile(found[0], module + ".part")
        os.replace(module + ".part", module)
    return module


# ---- The userland ------------------------------------------------------------------------


class Cpio:
    """An initramfs in the "newc" cpio format, which the kernel unpacks."""

    def __init__(self, path):
        self.out = open(path, "wb")
        self.inode = 0
        self.made = set()

    def _entry(self, name, mode, data=b""):
        self.inode += 1
        fields = [self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        header = b"070701" + b"".join(b"%08X" % f for f in fields) + name.encode() + b"\0"
        self.out.write(header + b"\0" * (-len(header) % 4) + data + b"\0" * (-len(data) % 4))

    def folder(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            folder = "/".join(parts[:i])
            if folder not in self.made:
                self.made.add(folder)
                self._entry(folder, stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o755):
        name = name.strip("/")
        self.folder(os.path.dirname(name))
        self._entry(name, stat.S_IFREG | mode, data)

    def link(self, name, target):
        name = name.strip("/")
        self.folder(os.path.dirname(name))
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def close(self):
        self._entry("TRAILER!!!", 0)
        self.out.close()


def shared_objects(programs):
    """The dynamic loader and every library that `programs` need, by path."""
    paths = set()
    for program in programs:
        out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            words = line.split()
            if "=>" in words and words[words.index("=>") + 1].startswith("/"):
                paths.add(words[words.index("=>") + 1])
            elif words and words[0].startswith("/"):
                paths.add(words[0])
    return sorted(paths)


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
mkdir -p /tmp
# run NAME COMMAND...: its output, each line marked with NAME, then its exit status.
run() {
    name=$1
    shift
    "$@" > /tmp/output 2>&1
    status=$?
    while IFS= read -r line; do echo "OUTPUT $name $line"; done < /tmp/output
    echo "RESULT $name exit $status"
}
. /runs.sh
echo "RESULT machine lockdown $(cat /sys/kernel/security/lockdown 2>/dev/null | tr ' ' ,)"
echo "RESULT machine done 1"
poweroff -f
"""


def initramfs(path, library, adcread, probe, runs, extra=None, script=None):
    """`runs`: (name, command) pairs for /init, commands as argument lists;
    or `script`, the text /init runs instead. `extra`: more files, by their
    path in the machine, from their path here."""
    extra = extra or {}
    cpio = Cpio(path)
    for folder in ("bin", "dev", "proc", "sys", "tmp"):
        cpio.folder(folder)
    cpio.file("bin/busybox", open(BUSYBOX, "rb").read())
    cpio.link("bin/sh", "busybox")
    cpio.file("init", INIT.encode())
    for so in shared_objects([library, adcread, probe, *[f for f in extra.values() if not f.endswith(".ko")]]):
        cpio.file(so, open(os.path.realpath(so), "rb").read())
    for name, source in extra.items():
        cpio.file(name, open(source, "rb").read())
    cpio.file(f"{CARD_DIR}/libmorvanteportio.so", open(library, "rb").read())
    cpio.file(f"{CARD_DIR}/adcread", open(adcread, "rb").read())
    cpio.file("probe", open(probe, "rb").read())
    if script is None:
        script = "".join("run " + " ".join([name] + command) + "\n" for name, command in runs)
    cpio.file("runs.sh", script.encode(), 0o644)
    cpio.close()


# ---- The machine -----------------------------------------------------------------------------


def accelerator():
    """KVM where the processor offers it to this process, else emulation."""
    try:
        flags = open("/proc/cpuinfo").read().split()
    except OSError:
        flags = []
    if ("vmx" in flags or "svm" in flags) and os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "kvm"
    return "tcg"


class Boot:
    """What one boot of the machine left: the lines its programs printed,
    and the bytes written to each of the card's ports."""

    def __init__(self, console, written):
        self.console = console
        self.written = written
        self.results = {}  # run -> key -> value
        self.output = {}   # run -> its lines
        for line in console.splitlines():
            words = line.split(" ", 3)
            if line.startswith("RESULT ") and len(words) >= 3:
                self.results.setdefault(words[1], {})[words[2]] = words[3] if len(words) > 3 else ""
            elif line.startswith("OUTPUT ") and len(words) >= 2:
                rest = line.split(" ", 2)
                self.output.setdefault(rest[1], []).append(rest[2] if len(rest) > 2 else "")
                if rest[2:] and rest[2].startswith("RESULT "):
                    inner = rest[2].split(" ", 3)
                    if len(inner) >= 3:
                        self.results.setdefault(inner[1], {})[inner[2]] = inner[3] if len(inner) > 3 else ""

    def run(self, name):
        """The results of one run (its exit status under "exit")."""
        if name not in self.results:
            raise AssertionError(f"run {name} left no result; the console said:\n{self.console[-3000:]}")
        return self.results[name]


def _command(work, image, status, append, forward=None):
    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        raise MachineError("no qemu-system-x86_64: scripts/setup.sh installs qemu-system-x86")
    console = os.path.join(work, "console.txt")
    command = [qemu, "-machine", "pc", "-accel", accelerator(), "-m", "256", "-smp", "2", "-nodefaults",
               "-display", "none", "-no-reboot", "-serial", f"file:{console}",
               "-kernel", kernel(), "-initrd", image,
               "-append", f"console=ttyS0 quiet panic=-1 {append}".strip()]
    if forward:
        # QEMU's user-mode network: the host's loopback port `forward` reaches
        # the machine's port 5025.
        command += ["-netdev", f"user,id=net0,hostfwd=tcp:127.0.0.1:{forward}-:5025", "-device", "e1000,netdev=net0"]
    readback = {**DATA_BYTES, 0x284: status}
    for port in CARD_PORTS:
        command += ["-chardev", f"file,id=port{port:x},path={os.path.join(work, f'port{port:x}')}",
                    "-device", f"isa-debugcon,iobase=0x{port:x},chardev=port{port:x},readback=0x{readback[port]:x}"]
    return command, console


def boot(work, library, adcread, probe, runs, status=STATUS_IDLE, append="", timeout=300):
    """Boots the machine with the card idle or busy, runs `runs`, and gives
    back what it left. `work` is a folder of the caller's own."""
    if not os.path.exists(BUSYBOX):
        raise MachineError(f"no {BUSYBOX}: scripts/setup.sh installs busybox-static")
    image = os.path.join(work, "initramfs.cpio")
    initramfs(image, library, adcread, probe, runs)
    command, console = _command(work, image, status, append)
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    text = open(console, errors="replace").read() if os.path.exists(console) else ""
    if done.returncode != 0 or "RESULT machine done 1" not in text:
        raise MachineError(f"the machine did not run to its end (qemu: {done.returncode}, "
                           f"{done.stderr.strip()[-500:]}); console:\n{text[-3000:]}")
    written = {port: open(os.path.join(work, f"port{port:x}"), "rb").read() for port in CARD_PORTS}
    return Boot(text, written)


SERVE = """insmod /e1000.ko
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
{card}/adcserve --listen 0.0.0.0:5025 2>&1 | while IFS= read -r line; do echo "SERVE $line"; done
"""


class Serving:
    """The machine, with a network card, running adcserve on the card until
    it is stopped: its port 5025 is the host's 127.0.0.1:`port`."""

    def __init__(self, work, library, adcread, probe, adcserve, port, status=STATUS_IDLE):
        if not os.path.exists(BUSYBOX):
            raise MachineError(f"no {BUSYBOX}: scripts/setup.sh installs busybox-static")
        image = os.path.join(work, "initramfs.cpio")
        initramfs(image, library, adcread, probe, [],
                  extra={f"{CARD_DIR}/adcserve": adcserve, "e1000.ko": network_module()},
                  script=SERVE.format(card=CARD_DIR))
        command, self.console = _command(work, image, status, "", forward=port)
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def text(self):
        return open(self.console, errors="replace").read() if os.path.exists(self.console) else ""

    def stop(self):
        self.process.kill()
        self.process.communicate(timeout=60)


if __name__ == "__main__":
    if sys.argv[1:] == ["fetch"]:
        try:
            print(f"kernel: {kernel()}")
            print(f"network card's driver: {network_module()}")
        except MachineError as e:
            sys.exit(f"machine.py: {e}")
    else:
        sys.exit("usage: machine.py fetch")
