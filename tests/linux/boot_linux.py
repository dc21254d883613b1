#!/usr/bin/env python3
"""Boots a real Linux kernel with nimbrava-run in a pseudo-terminal, on the
system interpreter and, where KVM is usable, on KVM too.

    tests/linux/boot_linux.py RUNNER BZIMAGE INITRD
    tests/linux/boot_linux.py --debian RELEASE RUNNER VMLINUZ INITRD

Required on both: the kernel's banner, the command line, the e820 map the
loader wrote, the RAMDISK line with the address and size the loader chose,
the serial console taking over, the initramfs unpacked and its memory freed,
and /init started; on KVM also "Hypervisor detected: KVM"; and on both the
disk given with --disk, found on the PCI bus as vda with its size.  On the
interpreter, whose boot runs everywhere with a plain command line, the
initramfs's shell is required and driven: `uname -r`, the serial interrupt
count, a pipeline, a 200-byte echo, the disk (its size in sectors, chosen
sectors read through md5sum, others written in the guest and synced), and a
`reboot -f` whose reset ends the machine, after which the disk file must
hold exactly the guest's writes; a second boot with --disk-readonly checks
that the guest's writes fail and the file is unchanged.  KVM gets the command line this host's KVM needs and the same
shell steps where it gets that far (hardware KVM); a machine still running
short of the shell is stopped with Ctrl-A x, and one that ended on its own
(its KVM could not run the guest on) is booted a second time and stopped
with Ctrl-A x once its banner is out.  After each boot the runner's exit
status (0, or for a machine that ended on its own 1 with the runner's
words for KVM's failure, 3 for a halt) and the terminal's restored modes
are checked.  Every step's time is
printed.

With --debian, the kernel is a Debian distribution kernel of that release
(`uname -r`, e.g. 6.1.0-59-cloud-amd64), booted as a user would boot it on
the system interpreter only: 512 MiB and the plain command line
"console=ttyS0 reboot=t".  Its banner must name the release, and the shell
is driven as above, with one step more: the bugs line of /proc/cpuinfo is
empty, since the interpreter's CPU model says it does not speculate.  Its
virtio drivers are modules, which the initrd must carry and /init load
(tests/linux/build_initramfs.sh with the package's modules): the vda line
then follows /init's start, and the disk's steps are as above.

Exit status: 0 passed, 1 failed.
"""
import codecs
import hashlib
import fcntl
import os
import pty
import random
import re
import select
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time

# clearcpuid: this host's nested KVM emulates the instructions after an exit
# with an emulator that lacks these (clac at the first interrupt, popcnt...),
# and its CPUID leaves 1 and 7 come from the host CPU whatever the table
# says, so only the kernel can be told not to use them.  Harmless on
# hardware KVM.
CLEARCPUID = ("smap,smep,popcnt,avx,avx2,erms,fsrm,bmi1,bmi2,movbe,rdrand,rdseed,"
              "sse4_1,sse4_2,xsave,pcid,invpcid,fsgsbase")
CMDLINE = ("console=ttyS0 earlyprintk=serial,ttyS0,115200 lpj=1000000 noxsave reboot=t "
           "clearcpuid=" + CLEARCPUID)
MEMORY_MB = 128

# Generous: this project's build machine runs KVM nested and in software,
# where the console line comes 20 to 60 s after the start.
CONSOLE_DEADLINE_S = 240
# After the console line a hardware KVM reaches the shell within a second or
# two; a kernel that stops before its first device interrupt never does.
USERSPACE_DEADLINE_S = 60
SHELL_STEP_DEADLINE_S = 60
EXIT_DEADLINE_S = 30

# How each backend boots the kernel.  The interpreter's CPU model announces
# only what it implements, so its command line is plain.
class Backend:
    def __init__(self, name, cmdline, hypervisor_line, userspace_deadline_s, shell_required,
                 memory_mb=MEMORY_MB, release=None):
        self.name = name
        self.cmdline = cmdline
        self.memory_mb = memory_mb
        # A distribution kernel's release: its banner must name it, and its
        # bugs line must be empty.
        self.release = release
        self.hypervisor_line = hypervisor_line  # None: no hypervisor to detect
        self.userspace_deadline_s = userspace_deadline_s
        # This host's KVM stops short of user space; the interpreter must
        # reach the shell and answer it.
        self.shell_required = shell_required


KVM = Backend("kvm", CMDLINE, "Hypervisor detected: KVM", USERSPACE_DEADLINE_S, False)
INTERPRETER = Backend("interpreter", "console=ttyS0 earlyprintk=serial,ttyS0,115200 reboot=t", None, 60, True)
# A distribution kernel probes far more than the test kernel: time to the
# console line and on to userspace both grow.
DEBIAN_MEMORY_MB = 512


def debian_interpreter(release):
    return Backend("interpreter", "console=ttyS0 reboot=t", None, 240, True, DEBIAN_MEMORY_MB, release)

# The guest's disk: known contents, a few sectors read and written.
DISK_SECTORS = 16384  # 8 MiB
DISK_READ = (777, 9)  # first sector, count: read through md5sum
# (destination sector, source sector, count): copied inside the disk by the
# guest's dd, one small request and one of 1 MiB.
DISK_WRITES = [(2000, 3, 5), (10240, 0, 2048)]


class Disk:
    """A backing file of known contents for one boot."""

    def __init__(self, directory, name, readonly):
        self.path = os.path.join(directory, name + ".img")
        self.readonly = readonly
        self.original = random.Random(36 + readonly).randbytes(DISK_SECTORS * 512)
        with open(self.path, "wb") as f:
            f.write(self.original)
        self.exercised = False  # the guest's steps ran: the file is to be compared

    def runner_args(self):
        return ["--disk", self.path] + (["--disk-readonly"] if self.readonly else [])

    def expected(self):
        if self.readonly:
            return self.original
        # In order: a copy reads what the copies before it wrote.
        data = bytearray(self.original)
        for dest, src, count in DISK_WRITES:
            data[dest * 512:(dest + count) * 512] = data[src * 512:(src + count) * 512]
        return bytes(data)

    def check_file(self, report):
        """After the machine ended: the guest's writes and nothing else."""
        with open(self.path, "rb") as f:
            now = f.read()
        want = self.expected()
        if now == want:
            report.step("disk file holds exactly the guest's writes" if not self.readonly
                        else "read-only disk file unchanged")
            return
        first = next((i for i in range(min(len(now), len(want))) if now[i] != want[i]), min(len(now), len(want)))
        report.fail(f"disk file differs from what the guest wrote, first at byte {first} (sector {first // 512}); "
                    f"{len(now)} bytes, {len(want)} expected")


INIT_MARKER = "nimbrava-init: userspace is up"
PROMPT = "nimbrava-guest# "

# Boot protocol fields of the bzImage's setup header.
SETUP_SECTS = 0x1F1
HEADER_MAGIC = 0x202
VERSION = 0x206
INITRD_ADDR_MAX = 0x22C
INIT_SIZE = 0x260
PREF_ADDRESS = 0x258
PAGE = 0x1000
KERNEL_LOAD = 0x100000  # where the loader puts the protected-mode kernel


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def u64(data, at):
    return struct.unpack_from("<Q", data, at)[0]


def expected_ramdisk_line(kernel_path, initrd_size, ram_end, memory_mb):
    """The RAMDISK line for the initrd placed as the loader places it: the
    highest page-aligned address where it ends at or below the lower of the
    image's initrd_addr_max and the end of RAM.  The kernel prints the range
    rounded up to a whole page."""
    with open(kernel_path, "rb") as f:
        header = f.read(0x270)
    image_size = os.path.getsize(kernel_path)
    if header[HEADER_MAGIC:HEADER_MAGIC + 4] != b"HdrS" or u16(header, VERSION) < 0x020A:
        raise SystemExit(f"boot_linux: {kernel_path} is not a bzImage of boot protocol 2.10 or later")
    limit = min(u32(header, INITRD_ADDR_MAX) + 1, ram_end)
    address = (limit - initrd_size) & ~(PAGE - 1)
    # Sanity of the test's own arithmetic: the initrd must clear the kernel,
    # both as loaded (the image after its setup sectors, at 1 MiB) and as it
    # runs (init_size bytes from its preferred address on).
    loaded_end = KERNEL_LOAD + image_size - ((header[SETUP_SECTS] or 4) + 1) * 512
    kernel_end = max(loaded_end, max(KERNEL_LOAD, u64(header, PREF_ADDRESS)) + u32(header, INIT_SIZE))
    if address < kernel_end:
        raise SystemExit(f"boot_linux: {memory_mb} MiB leave no room for the initrd above the kernel")
    end = (address + initrd_size + PAGE - 1) & ~(PAGE - 1)
    return f"RAMDISK: [mem {address:#010x}-{end - 1:#010x}]"


def e820_lines(ram_end):
    """The map the loader hands a kernel, as the kernel prints it."""
    entries = [(0, 0x9FC00, "usable"), (0x9FC00, 0x100000, "reserved"), (0x100000, ram_end, "usable")]
    return [f"BIOS-e820: [mem {start:#018x}-{end - 1:#018x}] {kind}" for start, end, kind in entries]


class Console:
    """nimbrava-run on the slave side of a pseudo-terminal; everything it
    prints is collected from the master side."""

    def __init__(self, argv):
        self.master, self.slave = pty.openpty()
        # The modes a user's terminal would have: the runner must put them back.
        self.saved_modes = termios.tcgetattr(self.slave)
        self.started = time.monotonic()
        self.text = ""  # everything so far, CRs removed
        self.decoder = codecs.getincrementaldecoder("utf-8")("replace")
        # Whether the runner was once seen with the terminal in raw mode:
        # otherwise the modes restored at its exit would prove nothing.
        self.seen_raw = False
        self.process = subprocess.Popen(
            argv, stdin=self.slave, stdout=self.slave, stderr=self.slave,
            start_new_session=True, preexec_fn=self._take_terminal, close_fds=True)
        self.closed = False

    def _take_terminal(self):
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    def elapsed(self):
        return time.monotonic() - self.started

    def pump(self, timeout):
        """Reads what arrives within `timeout` seconds."""
        if not self.seen_raw and self.running():
            self.seen_raw = self.in_raw_mode()
        if self.closed:
            time.sleep(min(timeout, 0.1))
            return
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return
        try:
            data = os.read(self.master, 65536)
        except OSError:  # EIO: every holder of the slave side has gone
            data = b""
        if not data:
            self.closed = True
            return
        self.text += self.decoder.decode(data).replace("\r", "")

    def wait_for(self, pattern, deadline_s, start_at=0):
        """The first match of `pattern` at or after `start_at` within
        `deadline_s` seconds, or None."""
        regex = re.compile(pattern, re.M)
        until = time.monotonic() + deadline_s
        while True:
            ended = self.process.poll() is not None
            if ended:
                self.drain()
            found = regex.search(self.text, start_at)
            if found:
                return found
            left = until - time.monotonic()
            if left <= 0 or ended:
                return None
            self.pump(min(left, 0.2))

    def wait_for_line(self, pattern, deadline_s, start_at=0):
        """Like wait_for, for a whole line that `pattern` matches: a line
        still arriving does not count, so nothing can follow the match."""
        return self.wait_for(r"^(?:" + pattern + r")(?=\n)", deadline_s, start_at)

    def type(self, text):
        os.write(self.master, text.encode())

    def wait_exit(self, deadline_s):
        until = time.monotonic() + deadline_s
        while self.process.poll() is None and time.monotonic() < until:
            self.pump(0.1)
        self.drain()
        return self.process.poll()

    def drain(self):
        """Output written just before an exit is still in the master's queue."""
        while not self.closed and select.select([self.master], [], [], 0)[0]:
            self.pump(0)

    def running(self):
        return self.process.poll() is None

    def in_raw_mode(self):
        """Whether keys now reach the runner one by one, unechoed and
        without signals: what it must undo at its exit."""
        lflag = self.modes()[3]
        return not lflag & (termios.ICANON | termios.ECHO | termios.ISIG)

    def modes(self):
        return termios.tcgetattr(self.slave)

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


class Report:
    def __init__(self, console):
        self.console = console
        self.failures = []
        self.reached = "nothing"  # the last thing the guest was seen doing

    def step(self, name, shown=""):
        print(f"boot_linux: {self.console.elapsed():6.1f} s  {name}{': ' + shown if shown else ''}", flush=True)

    def fail(self, what):
        self.failures.append(what)
        print(f"boot_linux: FAILED at {self.console.elapsed():.1f} s: {what}", flush=True)


def kernel_line(text):
    """A kernel message line saying exactly `text` (with its time stamp,
    should the kernel print one)."""
    return r"(?:\[[ \d.]+\] )?" + re.escape(text)


def check_boot_log(console, report, backend, ram_end, ramdisk_line):
    """The required lines, in the order the kernel prints them.  Returns the
    offset just after the console line, or None when one was not found."""
    release = re.escape(backend.release) if backend.release else r"6\.1\.\S+"
    required = [
        ("banner", kernel_line("Linux version ") + release + r" .*"),
        ("command line", kernel_line("Command line: " + backend.cmdline)),
    ]
    required += [("e820 " + line.split()[-1], kernel_line(line)) for line in e820_lines(ram_end)]
    if backend.hypervisor_line is not None:
        required.append(("hypervisor", kernel_line(backend.hypervisor_line)))
    required += [
        ("ramdisk", kernel_line(ramdisk_line)),
        ("console", kernel_line("printk: console [ttyS0] enabled")),
        # A kernel with the RAM disk driver says it tries the initramfs first.
        ("initramfs", kernel_line("Unpacking initramfs...") + "|" +
         kernel_line("Trying to unpack rootfs image as initramfs...")),
        ("initrd freed", kernel_line("Freeing initrd memory") + r".*"),
        ("init", kernel_line("Run /init as init process")),
    ]
    until = time.monotonic() + CONSOLE_DEADLINE_S
    position = 0
    for name, pattern in required:
        found = console.wait_for_line(pattern, max(0.0, until - time.monotonic()), position)
        if found is None:
            report.fail(f"no {name} line (wanted /{pattern}/) within {CONSOLE_DEADLINE_S} s")
            return None
        report.step(name, found.group(0).strip())
        report.reached = f"the {name} line"
        position = found.end()
    return position


def drive_shell(console, report, after_marker, backend):
    """The initramfs's shell, on a kernel that got that far."""
    prompt = console.wait_for(re.escape(PROMPT), SHELL_STEP_DEADLINE_S, after_marker)
    if prompt is None:
        report.fail("no shell prompt")
        return False
    report.step("shell prompt")
    report.reached = "the shell prompt"

    def run(command, reply_pattern):
        """Types `command` and returns the match of `reply_pattern` (one
        whole line of its output) once the next prompt follows it.  The
        shell's line editor may wrap or redraw the echoed command, so only
        the output is matched: no pattern here can match the echo itself."""
        start = len(console.text)
        console.type(command + "\r")
        found = console.wait_for_line(reply_pattern, SHELL_STEP_DEADLINE_S, start)
        if found is None or console.wait_for(re.escape(PROMPT), SHELL_STEP_DEADLINE_S, found.end()) is None:
            report.fail(f"no reply to {command[:40]!r}: {console.text[start:][-400:]!r}")
            return None
        return found

    release = re.search(r"Linux version (\S+)", console.text).group(1)
    if run("uname -r", re.escape(release)) is None:
        return False
    report.step("uname -r", release)
    report.reached = "the shell's replies"

    # The serial port's line: IRQ 4, its count in the first column.
    serial = run("cat /proc/interrupts", r"[ \t]*4:[ \t]+(\d+)[ \t].*ttyS0")
    if serial is None:
        return False
    if int(serial.group(1)) == 0:
        report.fail(f"no serial interrupts counted: {serial.group(0).strip()!r}")
        return False
    report.step("serial interrupts", serial.group(0).strip())

    # A pipeline: two processes and a pipe; the count is whatever /bin holds,
    # one whole line of digits.
    if backend.release:
        # The whole line: "bugs" and its colon, then nothing but blanks.
        if run("grep '^bugs' /proc/cpuinfo", r"bugs[ \t]*:[ \t]*") is None:
            return False
        report.step("bugs line empty")

    listing = run("ls /bin | wc -l", r"[ \t]*\d+[ \t]*")
    if listing is None:
        return False
    report.step("pipeline", "ls /bin | wc -l: " + listing.group(0).strip())

    payload = "".join("0123456789abcdefghijklmnopqrstuvwxyz"[i % 36] for i in range(200))
    if run("echo " + payload, payload) is None:
        return False
    report.step("200-byte echo")

    if console.disk is not None and not drive_disk(console.disk, run, report):
        return False

    console.type("reboot -f\r")
    status = console.wait_exit(SHELL_STEP_DEADLINE_S)
    if status is None:
        report.fail("the guest's reset did not end the machine")
        return False
    report.step("reset ended the machine")
    report.reached = "the shell, then the guest's reboot"
    return True


def drive_disk(disk, run, report):
    """The guest's disk from its shell: size, a read, writes, sync."""
    size = run("cat /sys/block/vda/size", r"\d+")
    if size is None:
        return False
    if int(size.group(0)) != DISK_SECTORS:
        report.fail(f"vda has {size.group(0)} sectors, not {DISK_SECTORS}")
        return False
    report.step("disk size", size.group(0) + " sectors")
    first, count = DISK_READ
    digest = hashlib.md5(disk.original[first * 512:(first + count) * 512]).hexdigest()
    if run(f"dd if=/dev/vda bs=512 skip={first} count={count} 2>/dev/null | md5sum", re.escape(digest) + r"\s+-") is None:
        return False
    report.step("disk read", f"sectors {first}-{first + count - 1}: {digest}")
    disk.exercised = True
    for dest, src, n in DISK_WRITES:
        done = run(f"dd if=/dev/vda of=/dev/vda bs=512 skip={src} seek={dest} count={n} conv=notrunc 2>/dev/null;"
                   " echo dd-status=$?", r"dd-status=(\d+)")
        if done is None:
            return False
        failed = done.group(1) != "0"
        if failed != disk.readonly:
            report.fail(f"writing sectors {dest}-{dest + n - 1} gave {done.group(0)} on a "
                        + ("read-only" if disk.readonly else "writable") + " disk")
            return False
        report.step("disk write refused" if disk.readonly else "disk write", f"sectors {dest}-{dest + n - 1}")
    if run("sync; echo synced", "synced") is None:
        return False
    report.step("sync")
    return True


def start_runner(runner, kernel, initrd, backend, disk=None):
    console = Console([runner, "--memory", str(backend.memory_mb), "--kernel", kernel, "--initrd", initrd,
                       "--cmdline", backend.cmdline, "--backend", backend.name, "--timeout", "900"]
                      + (disk.runner_args() if disk is not None else []))
    console.disk = disk
    return console


def stop_with_keys(console, report):
    """Ctrl-A s, to show what the guest was doing (one stuck inside KVM
    still burns its CPU), then Ctrl-A x."""
    start = len(console.text)
    console.type("\x01s")
    stats = console.wait_for_line(r'\{"vm_id".*\}', EXIT_DEADLINE_S, start)
    report.step("statistics", stats.group(0) if stats else "none printed")
    console.type("\x01x")
    report.step("Ctrl-A x sent")


def check_exit(console, report, ended_on_its_own=False):
    """The runner's exit status and the terminal's modes after it.  A
    machine that ended on its own (its KVM could not run the guest on, or
    the kernel halted) is no success: the runner says why and exits 1 (3
    for a halt)."""
    status = console.wait_exit(EXIT_DEADLINE_S)
    said = re.search(r"nimbrava-run: (the machine failed: [^\r\n]*|the guest halted)", console.text)
    if status is None:
        report.fail(f"the runner did not exit within {EXIT_DEADLINE_S} s")
    elif ended_on_its_own:
        if said is None or status != (3 if said.group(1) == "the guest halted" else 1):
            report.fail(f"the runner exited with status {status} and said {said.group(1) if said else 'nothing'}")
        else:
            report.step(f"runner exited {status}", said.group(1))
    elif status != 0:
        report.fail(f"the runner exited with status {status}")
    else:
        report.step("runner exited 0")
    if not console.seen_raw:
        report.fail("the runner was never seen with the terminal in raw mode")
    if console.modes() != console.saved_modes:
        report.fail("the runner left the terminal's modes changed")
    else:
        report.step("terminal modes restored")


def follow_boot(console, report, backend, ram_end, ramdisk_line):
    """The whole boot: the required lines, then as far as the guest goes.
    Returns whether the machine ended on its own before the shell did
    anything (its KVM could not run the guest on)."""
    after_console = check_boot_log(console, report, backend, ram_end, ramdisk_line)
    if after_console is None:
        return False
    if console.disk is not None:
        # Probed before /init runs (a distribution kernel: when /init loads
        # its modules): found on the bus, its size read, its partition table
        # looked for through the queue and its interrupt.
        pattern = kernel_line(f"virtio_blk virtio0: [vda] {DISK_SECTORS} 512-byte logical blocks") + r".*"
        if backend.release:
            found = console.wait_for_line(pattern, backend.userspace_deadline_s, after_console)
        else:
            found = re.search(pattern, console.text)
        if found is None:
            report.fail(f"no vda line (wanted /{pattern}/)")
            return False
        report.step("disk found", found.group(0).strip())
    reached_shell = False
    marker = console.wait_for_line(re.escape(INIT_MARKER) + r".*", backend.userspace_deadline_s, after_console)
    if marker is not None:
        report.step("init marker", marker.group(0).strip())
        report.reached = "the initramfs's /init"
        reached_shell = drive_shell(console, report, marker.end(), backend)
    elif backend.shell_required:
        report.fail(f"no userspace within {backend.userspace_deadline_s} s of the console line")
    elif console.running():
        report.step(f"no userspace within {backend.userspace_deadline_s} s of the console line")
    print("boot_linux: what followed the console line:")
    for line in console.text[after_console:].strip("\n").splitlines()[-40:]:
        print("    | " + line)
    if reached_shell:
        return False
    if console.running():
        stop_with_keys(console, report)
        return False
    report.step("the machine ended on its own, after the last line above")
    return True


def stop_a_running_kernel(runner, kernel, initrd, backend):
    """Ctrl-A x on a kernel that is still running: its banner is out, so
    it is well inside its boot."""
    print("boot_linux: a second boot, to stop a running kernel with Ctrl-A x")
    console = start_runner(runner, kernel, initrd, backend)
    report = Report(console)
    try:
        banner = console.wait_for_line(kernel_line("Linux version ") + r".*", CONSOLE_DEADLINE_S)
        if banner is None:
            report.fail(f"no banner within {CONSOLE_DEADLINE_S} s")
        else:
            report.step("banner")
            if not console.running():
                report.fail("the machine ended before Ctrl-A x could stop it")
            console.type("\x01x")
            report.step("Ctrl-A x sent")
        check_exit(console, report)
    finally:
        console.kill()
    return report


def show_failures(console, report):
    print("boot_linux: the console showed (last 3000 characters):")
    for line in console.text[-3000:].splitlines():
        print("    | " + line)
    print(f"boot_linux: the guest got as far as {report.reached}")


def kvm_usable():
    """A KVM device, not a stand-in (a test run may bind /dev/null over it)."""
    try:
        st = os.stat("/dev/kvm")
    except OSError:
        return False
    return (stat.S_ISCHR(st.st_mode) and (os.major(st.st_rdev), os.minor(st.st_rdev)) == (10, 232)
            and os.access("/dev/kvm", os.R_OK | os.W_OK))


def boot_on(backend, runner, kernel, initrd, ram_end, ramdisk_line, disk=None):
    """One backend's boot; returns whether it passed."""
    print(f"boot_linux: booting on {backend.name}" + (" with a read-only disk" if disk and disk.readonly else ""))
    console = start_runner(runner, kernel, initrd, backend, disk)
    report = Report(console)
    try:
        ended_on_its_own = follow_boot(console, report, backend, ram_end, ramdisk_line)
        check_exit(console, report, ended_on_its_own)
        if disk is not None and disk.exercised:
            disk.check_file(report)
    finally:
        console.kill()
    if report.failures:
        show_failures(console, report)
        return False
    reached = report.reached
    # Neither Ctrl-A x nor a reset ended that machine: the keys still need
    # their run.
    if ended_on_its_own:
        second = stop_a_running_kernel(runner, kernel, initrd, backend)
        if second.failures:
            show_failures(second.console, second)
            return False
    print(f"boot_linux: passed on {backend.name}; the guest got as far as {reached}")
    return True


def main():
    args = sys.argv[1:]
    release = None
    if len(args) == 5 and args[0] == "--debian":
        release = args[1]
        args = args[2:]
    if len(args) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    runner, kernel, initrd = args
    if release is not None:
        # Distribution kernels boot on the interpreter only: this host's KVM
        # cannot run one, and the interpreter is what they are checked on.
        backends = [debian_interpreter(release)]
    else:
        backends = [INTERPRETER]
        if kvm_usable():
            backends.insert(0, KVM)
        else:
            print("boot_linux: no usable /dev/kvm here: the interpreter's boot only")
    passed = []
    with tempfile.TemporaryDirectory(prefix="boot_linux-") as directory:
        # Every boot gets a disk, and the test kernel's on the interpreter,
        # which always reaches the shell, boots once more with a read-only
        # one.
        boots = [(b, Disk(directory, b.name, False)) for b in backends]
        if release is None:
            boots.append((INTERPRETER, Disk(directory, "readonly", True)))
        for b, disk in boots:
            ram_end = b.memory_mb << 20
            ramdisk_line = expected_ramdisk_line(kernel, os.path.getsize(initrd), ram_end, b.memory_mb)
            passed.append(boot_on(b, runner, kernel, initrd, ram_end, ramdisk_line, disk))
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main())
