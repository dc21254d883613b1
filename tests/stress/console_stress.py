#!/usr/bin/env python3
"""The console under load: a CPU hog on every core this test may use, and
meanwhile many machines at once, on KVM and on the interpreter, through both
console tools.  Each runs a console case that must lose no byte however busy
the host is (tests/console_tools_test.py: large input, slow reader, starved
console, a reader that never reads), and, given the test kernel, Linux
shells on the system interpreter each take a 600 KB paste: at once, in
pieces while the console's reader is slow, or at once to a slow reader.
Every check is byte for byte.  (A guest of one's own on the minimal
platform that bursts unasked is left out: nothing holds it back, so its
output is only as safe as the host schedules the console; the suite runs
that case alone.)  How many machines run at once follows the number of
CPUs; the run is bounded by its own deadline.

Usage: console_stress.py NIMBRAVA_RUN PYTHON [KERNEL INITRD]
(PYTHON runs `-m nimbrava`, with the package and library found through the
environment)
"""
import hashlib
import os
import random
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
CONSOLE_CASES = os.path.join(TESTS, "console_tools_test.py")
HIDE_KVM = os.path.join(TESTS, "hide_kvm.sh")
DEADLINE_S = 240
PROMPT = b"nimbrava-guest# "
PASTE_BYTES = 600000
LINUX_STEP_S = 150


def cpus():
    return sorted(os.sched_getaffinity(0))


def start_hogs():
    """One busy process pinned to each CPU."""
    hogs = []
    for cpu in cpus():
        hog = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        os.sched_setaffinity(hog.pid, {cpu})
        hogs.append(hog)
    return hogs


def console_jobs(nimbrava_run, python):
    """(name, command) of every console case, through each tool, on KVM
    (when the host has it) and on the interpreter."""
    tools = [("nimbrava-run", ["nimbrava-run", nimbrava_run]), ("python", ["python-module", python])]
    jobs = []
    for case in ("pipe_large_input", "slow_reader", "starved_console", "blocked_output"):
        for tool, args in tools:
            command = [sys.executable, CONSOLE_CASES, case] + args
            jobs.append((f"{tool}.{case}", command))
            jobs.append((f"nokvm.{tool}.{case}", [HIDE_KVM] + command))
    return jobs


def run_console_job(name, command, results):
    try:
        done = subprocess.run(command, capture_output=True, timeout=DEADLINE_S)
        # 77: the case cannot run on this host (no CPU apart, for one).
        ok = done.returncode in (0, 77)
        text = (done.stdout + done.stderr).decode(errors="replace").strip()
    except subprocess.TimeoutExpired:
        ok, text = False, f"no end within {DEADLINE_S} s"
    results.append((name, ok, text))


def paste_text(seed):
    """600,000 bytes of 60-byte lines, as a user pastes a text file."""
    rng = random.Random(seed)
    letters = b"abcdefghijklmnopqrstuvwxyz0123456789"
    lines = [(b"%06d " % i) + bytes(rng.choice(letters) for _ in range(52)) + b"\n"
             for i in range(PASTE_BYTES // 60)]
    return b"".join(lines)


class LinuxShell:
    """nimbrava-run with the test kernel's shell on the interpreter; its
    output is collected by a thread of its own."""

    def __init__(self, nimbrava_run, kernel, initrd, slow_reader):
        # loglevel=1: no kernel notice lands in the middle of the echo.
        self.child = subprocess.Popen(
            [nimbrava_run, "--memory", "128", "--kernel", kernel, "--initrd", initrd, "--backend", "interpreter",
             "--cmdline", "console=ttyS0 reboot=t loglevel=1", "--timeout", str(DEADLINE_S), "--stats"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = bytearray()
        self.slow_reader = slow_reader
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            # A slow reader takes 1 KiB each 5 ms: the console's backlog and
            # the guest's transmitter fill, and the guest must wait for it.
            data = os.read(self.child.stdout.fileno(), 1024 if self.slow_reader else 65536)
            if not data:
                return
            with self.lock:
                self.out += data
            if self.slow_reader:
                time.sleep(0.005)

    def wait_for(self, marker, after, what):
        """The offset just past the first `marker` at or after `after`."""
        deadline = time.monotonic() + LINUX_STEP_S
        while time.monotonic() < deadline:
            with self.lock:
                at = self.out.find(marker, after)
            if at >= 0:
                return at + len(marker)
            if self.child.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.05)
        with self.lock:
            tail = bytes(self.out[-300:])
        raise AssertionError(f"no {marker!r} within {LINUX_STEP_S} s ({what}); the last output: {tail!r}")

    def send(self, data):
        self.child.stdin.write(data)
        self.child.stdin.flush()

    def close(self):
        if self.child.poll() is None:
            self.child.kill()
        self.child.wait()
        for f in (self.child.stdin, self.child.stdout, self.child.stderr):
            try:
                f.close()
            except OSError:
                pass


# How a Linux job pastes: (at once, slow reader).
LINUX_MODES = {"burst": (True, False), "slow_reader": (False, True), "burst_and_slow_reader": (True, True)}


def run_linux_job(name, nimbrava_run, kernel, initrd, mode, seed, results):
    paste = paste_text(seed)
    at_once, slow_reader = LINUX_MODES[mode]
    shell = LinuxShell(nimbrava_run, kernel, initrd, slow_reader)
    try:
        at = shell.wait_for(PROMPT, 0, "boot to the shell")
        shell.send(b"cat > /tmp/big\r")
        at = shell.wait_for(b"cat > /tmp/big\r\n", at, "the echo of the command")
        # At once, as a terminal pastes: far more than the console's and the
        # guest's buffers hold.
        if at_once:
            shell.send(paste)
        else:
            for piece in range(0, len(paste), 4096):
                shell.send(paste[piece:piece + 4096])
                time.sleep(0.002)
        shell.send(b"\x04")
        at = shell.wait_for(PROMPT, at, "the prompt after the paste")
        shell.send(b"md5sum /tmp/big; wc -c < /tmp/big\r")
        digest = hashlib.md5(paste).hexdigest().encode()
        at = shell.wait_for(digest + b"  /tmp/big\r\n%d\r\n" % len(paste), at, "the file's digest and size")
        shell.send(b"reboot -f\r")
        shell.child.stdin.close()
        status = shell.child.wait(timeout=LINUX_STEP_S)
        shell.reader.join(timeout=LINUX_STEP_S)
        assert status == 0, f"exit status {status}"
        results.append((name, True, ""))
    except (AssertionError, subprocess.TimeoutExpired, OSError) as e:
        results.append((name, False, str(e)))
    finally:
        shell.close()


def timed(fn, name, args, results):
    started = time.monotonic()
    mine = []
    fn(name, *args, mine)
    results.extend((n, ok, text, time.monotonic() - started) for n, ok, text in mine)


def run_all(jobs, at_once):
    """Runs the (name, function, args) jobs, `at_once` at a time."""
    results, threads, pending = [], [], list(jobs)
    while pending or threads:
        threads = [t for t in threads if t.is_alive()]
        while pending and len(threads) < at_once:
            name, fn, args = pending.pop(0)
            t = threading.Thread(target=timed, args=(fn, name, args, results), daemon=True)
            t.start()
            threads.append(t)
        time.sleep(0.05)
    return results


def main():
    if len(sys.argv) not in (3, 5):
        print(__doc__, file=sys.stderr)
        return 2
    nimbrava_run, python = sys.argv[1], sys.argv[2]
    with_linux = len(sys.argv) == 5 and all(os.path.isfile(p) for p in sys.argv[3:5])
    # Half the CPUs' worth of machines at once, each with its console: with
    # a hog on every CPU, every one of them competes for its time slices.
    at_once = max(2, len(cpus()) // 2)
    jobs = [(name, run_console_job, (command,)) for name, command in console_jobs(nimbrava_run, python)]
    if with_linux:
        kernel, initrd = sys.argv[3], sys.argv[4]
        modes = list(LINUX_MODES)
        linux = max(len(modes), at_once // 2)
        jobs = [(f"linux.{modes[i % len(modes)]}.{i}", run_linux_job,
                 (nimbrava_run, kernel, initrd, modes[i % len(modes)], i)) for i in range(linux)] + jobs
    started = time.monotonic()
    hogs = start_hogs()
    try:
        results = run_all(jobs, at_once)
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
    failed = [r for r in results if not r[1]]
    for name, ok, text, seconds in sorted(results):
        print(f"{'ok' if ok else 'FAIL'} {name} ({seconds:.0f} s)" + ("" if ok else f": {text[-2000:]}"))
    print(f"{len(results) - len(failed)} of {len(results)} passed under {len(cpus())} hogs, "
          f"{at_once} machines at a time, in {time.monotonic() - started:.0f} s"
          + ("" if with_linux else " (no test kernel: no Linux paste)"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
