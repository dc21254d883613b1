#!/usr/bin/env python3
"""Checks the console tools from the outside, as a user drives them: through
pipes, and through a pseudo-terminal the test opens.  There are two tools,
nimbrava-run and `python -m nimbrava`, and they promise the same options,
checks, exit statuses and output: the pipe cases run through both and expect
the same bytes.  The terminal cases are nimbrava-run's alone.

Usage: console_tools_test.py CASE nimbrava-run PATH-TO-nimbrava-run
       console_tools_test.py CASE python-module PYTHON [ARG...]
(the second runs PYTHON ARG... -m nimbrava, with the package and the library
found through the environment)

Every wait has a deadline; nothing sleeps for a fixed time as a check.
"""
import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

BANNER = b"Linux version 6.8.0-nimbrava (gcc 16) #1 SMP PREEMPT\r\nnimbrava microvm online\r\n"
PROMPT = b"# "
UNAME_REPLY = b"Linux nimbrava-microvm 6.8.0-nimbrava #1 SMP PREEMPT x86_64\r\n"
ESCAPE_HELP = b"nimbrava-run: Ctrl-A x exits, Ctrl-A s prints statistics, Ctrl-A Ctrl-A sends Ctrl-A\r\n"
DEADLINE_S = 30

# A path that names no file, and a file that exists but is no bzImage.
MISSING_KERNEL = "/nonexistent/nimbrava/bzImage"
NOT_A_KERNEL = os.path.abspath(__file__)
MISSING_INITRD = "/nonexistent/nimbrava/initrd"
# Signals whose default action ends a process, and that a user or a program
# may send: each must end a run with 128 + its number, the terminal restored.
TERMINATING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                       signal.SIGUSR2, signal.SIGALRM)


def kvm_usable():
    """Whether the library will find KVM: /dev/kvm opens read-write (hidden
    runs bind /dev/null over it, which opens but answers no KVM request)."""
    try:
        fd = os.open("/dev/kvm", os.O_RDWR)
    except OSError:
        return False
    try:
        fcntl.ioctl(fd, 0xAE00)  # KVM_GET_API_VERSION
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


class Failure(Exception):
    pass


class Skipped(Exception):
    """The case cannot run here (ctest reports it skipped)."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_equal(got, want, what):
    check(got == want, f"{what}:\n  got  {got!r}\n  want {want!r}")


class Tool:
    """One of the two console tools: the command that starts it, and the
    prefix of its messages."""

    def __init__(self, kind, command):
        self.kind = kind
        self.command = command
        self.prefix = b"nimbrava-run: " if kind == "nimbrava-run" else b"python -m nimbrava: "

    def __str__(self):
        return self.kind


def run(tool, args, input=None, stdin=None, deadline_s=DEADLINE_S, closing=""):
    """Runs the tool to its end.  `closing` is a shell redirection such as
    "<&-" that closes some of its standard descriptors before it starts."""
    command = tool.command + args
    if closing:
        command = ["sh", "-c", f'exec "$@" {closing}', "sh"] + command
    try:
        return subprocess.run(command, input=input, stdin=stdin, capture_output=True, timeout=deadline_s)
    except subprocess.TimeoutExpired as e:
        raise Failure(f"{tool} {args} did not exit within {deadline_s} s; output so far {e.stdout!r}")


def nonblocking(fd):
    return fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK != 0


def backend(tool):
    """The hypervisor word of the machine nimbrava-run gets here."""
    return stats_at_exit(run(tool, ["--stats"], input=b"exit\r"))["hypervisor"]


def bzimage(entry_code, version=0x020f, init_size=0, kernel_version=None):
    """A minimal Linux bzImage: one setup sector holding the header fields a
    loader reads, then the protected-mode part with `entry_code` at its
    64-bit entry (offset 0x200).  `init_size` is the decompressed size it
    claims; `kernel_version` a version text its header points at, as
    Linux's does."""
    setup = bytearray(2 * 512)
    setup[0x1f1] = 1  # setup_sects
    setup[0x1fe:0x200] = b"\x55\xaa"
    setup[0x202:0x206] = b"HdrS"
    setup[0x206:0x208] = struct.pack("<H", version)
    setup[0x211] = 0x01  # LOADED_HIGH
    setup[0x260:0x264] = struct.pack("<I", init_size)
    if kernel_version is not None:
        setup[0x300:0x300 + len(kernel_version)] = kernel_version
        setup[0x20e:0x210] = struct.pack("<H", 0x300 - 0x200)
    return bytes(setup) + bytes(0x200) + bytes(entry_code)


def first_difference(got, want):
    return next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))


def stats_at_exit(result):
    """The statistics line that --stats prints as the last line on stderr."""
    lines = result.stderr.decode(errors="replace").strip().splitlines()
    check(lines, "no statistics line on stderr")
    try:
        return json.loads(lines[-1])
    except ValueError:
        raise Failure(f"the last stderr line is no JSON: {lines[-1]!r}")


# ---- Pipe mode ---------------------------------------------------------------

def case_pipe_dialogue(tool):
    # The guest's bytes as it sent them: its bare line feeds stay bare.
    result = run(tool, [], input=b"help\runame\rexit\r")
    check_equal(result.returncode, 0, "exit status after the guest powered off")
    check_equal(result.stdout, BANNER + PROMPT + b"help\r" + b"\n" + b"cmd: help\n" + PROMPT + b"uname\r" + b"\n" +
                UNAME_REPLY + PROMPT + b"exit\r" + b"\n", "console output")
    check_equal(result.stderr, b"", "standard error without --stats")


def case_pipe_stats(tool):
    result = run(tool, ["--stats"], input=b"uname\rexit\r")
    check_equal(result.returncode, 0, "exit status")
    stats = stats_at_exit(result)
    check_equal(stats["vm_id"], 1, "vm_id")
    check_equal(stats["status"], "stopped", "status once the guest powered off")
    check_equal(stats["stdin_bytes"], len(b"uname\rexit\r"), "bytes the guest was given")
    check_equal(stats["stdout_bytes"], len(result.stdout), "bytes the guest sent, all of them printed")


def case_pipe_large_input(tool):
    # More than the guest's 64 KiB input ring takes at once: the rest must be
    # retried, never dropped, or the final exit would not arrive.  Long lines
    # keep the output close to the input in size.
    line = b"a" * 1000 + b"\r"
    lines = 70
    reply = b"a" * 1000 + b"\r\n" + b"cmd: " + b"a" * 63 + b"\n" + PROMPT
    script = line * lines + b"exit\r"
    check(len(script) > 65536, "the script must exceed the input ring")
    result = run(tool, ["--stats"], input=script, deadline_s=2 * DEADLINE_S)
    check_equal(result.returncode, 0, "exit status")
    stats = stats_at_exit(result)
    check_equal(stats["stdin_bytes"], len(script), "bytes the guest was given")
    want = BANNER + PROMPT + reply * lines + b"exit\r\n"
    check_equal(stats["stdout_bytes"], len(want), "bytes the guest sent")
    check(result.stdout == want,
          f"console output differs: {len(result.stdout)} bytes instead of {len(want)}, "
          f"first difference at {next((i for i, (a, b) in enumerate(zip(result.stdout, want)) if a != b), None)}")


def case_answer_after_quiet(tool):
    # A console that has been quiet for a while looks at the machine less
    # often; input that comes then is answered in a burst (more than the
    # output ring holds), and every byte of it arrives.
    line = b"a" * 1000 + b"\r"
    lines = 70
    reply = b"a" * 1000 + b"\r\n" + b"cmd: " + b"a" * 63 + b"\n" + PROMPT
    child, in_write, out_read, out_write = started_with_pipes(tool)
    try:
        time.sleep(0.5)  # the quiet spell, not a check
        os.write(in_write, line * lines + b"exit\r")
        want = reply * lines + b"exit\r\n"
        got = read_until(out_read, b"exit\r\n", 2 * DEADLINE_S, "the answers")
        check(got == want, f"answers after the quiet spell: {len(got)} bytes instead of {len(want)}, "
                           f"first difference at {first_difference(got, want)}")
        check_equal(wait_exit_within(child, DEADLINE_S, "power-off"), 0, "exit status")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        for fd in (in_write, out_read, out_write):
            os.close(fd)


def case_configurations(tool):
    # {args, memory the machine gets, why}; each must run the built-in guest.
    rows = [
        ([], 64, "the default machine"),
        (["--memory", "32"], 32, "--memory sets the guest RAM"),
        (["--memory=16"], 16, "the --option=value form"),
        (["--kernel", "builtin"], 64, "the built-in guest named explicitly"),
        (["--kernel", MISSING_KERNEL, "--cmdline", "console=ttyS0 quiet", "--platform", "minimal"], 64,
         "a kernel that does not exist falls back to the built-in guest"),
        (["--kernel", NOT_A_KERNEL, "--platform", "minimal"], 64,
         "a file that is no kernel falls back to the built-in guest"),
        (["--config", '{"memory_mb":48,"kernel_path":"' + MISSING_KERNEL + '"}'], 48, "--config is passed as is"),
        (["--config", "{}"], 128, "--config without memory_mb gets the library's default"),
    ]
    # --kernel implies the pc platform, on which the built-in guest runs too,
    # on KVM or on the interpreter.
    rows += [
        (["--kernel", MISSING_KERNEL, "--cmdline", "console=ttyS0 quiet"], 64,
         "a kernel that does not exist: the built-in guest, on the pc platform"),
        (["--kernel", NOT_A_KERNEL], 64, "a file that is no kernel: the built-in guest, on the pc platform"),
        (["--platform", "pc", "--memory", "32"], 32, "the pc platform asked for"),
        (["--platform", "pc", "--backend", "interpreter"], 64, "the pc platform on the interpreter"),
        (["--backend", "interpreter"], 64, "the minimal platform on the interpreter"),
        (["--platform", "pc", "--backend", "interpreter", "--no-jit"], 64, "the system interpreter without translator"),
    ]
    if kvm_usable():
        rows += [(["--platform", "pc", "--backend", "kvm"], 64, "the pc platform on KVM, required")]
    for args, memory_mb, why in rows:
        result = run(tool, args + ["--stats"], input=b"exit\r")
        check_equal(result.returncode, 0, f"exit status ({why})")
        check_equal(result.stdout, BANNER + PROMPT + b"exit\r\n", f"console output ({why})")
        check_equal(stats_at_exit(result)["memory_mb"], memory_mb, f"memory_mb ({why})")
        if "interpreter" in args:
            check_equal(stats_at_exit(result)["hypervisor"], "user", f"hypervisor ({why})")


def case_timeout(tool):
    # The guest never powers off without input: the time limit ends the run.
    for stdin_kind in ("at its end", "left open"):
        if stdin_kind == "at its end":
            result = run(tool, ["--timeout", "1"], stdin=subprocess.DEVNULL)
            code, out = result.returncode, result.stdout
        else:
            child = subprocess.Popen(tool.command + ["--timeout", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
            try:
                code = child.wait(timeout=DEADLINE_S)
            except subprocess.TimeoutExpired:
                child.kill()
                raise Failure(f"no exit within {DEADLINE_S} s with standard input {stdin_kind}")
            finally:
                out = child.stdout.read()
                child.stdin.close()
                child.stdout.close()
                child.stderr.close()
        check_equal(code, 124, f"exit status with standard input {stdin_kind}")
        check((BANNER + PROMPT).startswith(out), f"output with standard input {stdin_kind}: {out!r}")


# Every "u" line is answered with the uname reply: 66 bytes of output for 2 of
# input, all of which fits the guest's input ring at once.
UNAME_LINES = 6000
UNAME_SCRIPT = b"u\r" * UNAME_LINES + b"exit\r"
UNAME_OUTPUT = BANNER + PROMPT + (b"u\r\n" + UNAME_REPLY + PROMPT) * UNAME_LINES + b"exit\r\n"


class StalledReader:
    """A FIFO whose reader opens it and never reads, as nimbrava-run's
    standard output.  It is filled up front, so the first write of the
    console already finds it full, however fast the guest is."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="nimbrava-run-")
        path = os.path.join(self.dir.name, "stalled")
        os.mkfifo(path)
        self.read_end = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.write_end = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(self.write_end, b"f")
        except BlockingIOError:
            pass
        self.filled = self.queued()
        os.set_blocking(self.write_end, True)

    def queued(self):
        return unread(self.read_end)

    def check_left_behind(self, stats, what):
        """The guest sent output, and none of it got into the FIFO."""
        check(stats["stdout_bytes"] > 0, f"the guest sent nothing ({what})")
        check_equal(self.queued(), self.filled, f"bytes in the FIFO ({what})")

    def close(self):
        os.close(self.read_end)
        os.close(self.write_end)
        self.dir.cleanup()


def unread(fd):
    """Bytes waiting in the pipe or FIFO that `fd` reads."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def read_until(fd, marker, seconds, what):
    """What `fd` gives up to and including `marker`."""
    got = b""
    deadline = time.monotonic() + seconds
    while marker not in got and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.05)[0]:
            data = os.read(fd, 65536)
            if not data:
                break
            got += data
    check(marker in got, f"no {marker!r} within {seconds} s ({what}): {got!r}")
    return got


def wait_until(condition, what, seconds=DEADLINE_S):
    deadline = time.monotonic() + seconds
    while not condition():
        check(time.monotonic() < deadline, f"{what}: not within {seconds} s")
        time.sleep(0.01)


def wait_stopped(pid, what, keep_going=lambda: time.sleep(0.05)):
    """Waits until the child `pid` has stopped."""
    deadline = time.monotonic() + DEADLINE_S
    while time.monotonic() < deadline:
        got, status = os.waitpid(pid, os.WNOHANG | os.WUNTRACED)
        if got == pid:
            check(os.WIFSTOPPED(status), f"it ended instead of stopping ({what}): status {status}")
            return
        keep_going()
    raise Failure(f"it did not stop within {DEADLINE_S} s ({what})")


def wait_exit_within(child, seconds, what):
    try:
        return child.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        raise Failure(f"no exit within {seconds} s ({what})")


def case_blocked_output(tool):
    # A reader that never reads must not hold up the time limit or a signal:
    # the run ends as it would with a reader, only the output stays behind.
    # {how the run is ended, exit status, message before the statistics, why}
    rows = [
        ("--timeout", 124, [tool.prefix.decode() + "time limit reached"], "the time limit"),
        ("reader leaves", 124, [tool.prefix.decode() + "time limit reached"],
         "the time limit, and the reader goes away after it"),
        ("SIGTERM", 128 + signal.SIGTERM, [], "SIGTERM once standard output is full"),
    ]
    limit_s = 2
    for how, code, message, why in rows:
        # The SIGTERM row signals once the console has read its script; on a
        # loaded host the guest may not have spoken by then, which leaves
        # nothing to be held back: that run proves nothing, so it is made
        # again with the signal later.
        settles_s = (0, 0.5, 2) if how == "SIGTERM" else (0,)
        if not any(blocked_output_run(tool, how, code, message, why, limit_s, s) for s in settles_s):
            raise Failure(f"the guest sent nothing before the signal in {len(settles_s)} runs ({why})")


def blocked_output_run(tool, how, code, message, why, limit_s, settle_s):
    """One row of case_blocked_output; false when the guest had sent nothing
    by the signal (only the SIGTERM row, whose timing is the host's)."""
    reader = StalledReader()
    # Standard input stays open, and the test keeps its read end too, to
    # see when the console has taken the script: then it is in its loop
    # with the guest's first output waiting for the FIFO.
    script_read, script_write = os.pipe()
    os.write(script_write, UNAME_SCRIPT)
    args = ["--stats"] + (["--timeout", str(limit_s)] if how != "SIGTERM" else [])
    child = subprocess.Popen(tool.command + args, stdin=script_read, stdout=reader.write_end, stderr=subprocess.PIPE)
    try:
        if how == "SIGTERM":
            deadline = time.monotonic() + DEADLINE_S
            while unread(script_read) > 0 and time.monotonic() < deadline:
                time.sleep(0.02)
            check_equal(unread(script_read), 0, f"script bytes the console has not read ({why})")
            time.sleep(settle_s)
            child.send_signal(signal.SIGTERM)
        err = b""
        if how == "reader leaves":
            # Once the time is up, nothing will ever read the output.
            err = read_until(child.stderr.fileno(), b"time limit reached\n", limit_s + 3, why)
            os.close(reader.read_end)
            reader.read_end = os.open(os.devnull, os.O_RDONLY)
        # It ends a fraction of a second after the limit or the signal;
        # the wait allows seconds more.
        status = wait_exit_within(child, limit_s + 3, why)
        check_equal(status, code, f"exit status ({why})")
        err += child.stderr.read()
        lines = err.decode(errors="replace").splitlines()
        check_equal(lines[:-1], message, f"standard error before the statistics ({why})")
        stats = stats_at_exit(subprocess.CompletedProcess([], status, b"", err))
        if how == "SIGTERM" and stats["stdout_bytes"] == 0:
            return False
        if how != "reader leaves":
            reader.check_left_behind(stats, why)
        return True
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stderr.close()
        os.close(script_read)
        os.close(script_write)
        reader.close()


def case_slow_reader(tool):
    # A reader that takes nothing for two seconds gets every byte a fast one
    # gets.  {backend: script, output, why}: each fills more than the output
    # ring, a pipe and one pending write in those two seconds.
    lines = 50000
    line = b"x" * 48 + b"\r"
    answer = b"x" * 48 + b"\r\ncmd: " + b"x" * 48 + b"\n" + PROMPT
    rows = {
        "user": (line * lines + b"exit\r", BANNER + PROMPT + answer * lines + b"exit\r\n",
                 "50,000 lines of 48 letters"),
        "kvm": (UNAME_SCRIPT, UNAME_OUTPUT, f"{UNAME_LINES} uname lines"),
    }
    script, want, why = rows[backend(tool)]
    with tempfile.TemporaryFile() as stdin:
        stdin.write(script)
        stdin.seek(0)
        child = subprocess.Popen(tool.command + ["--stats"], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(2)  # the slow reader, not a check
        out, err = child.communicate(timeout=4 * DEADLINE_S)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise Failure(f"no exit within {4 * DEADLINE_S} s ({why})")
    check_equal(child.returncode, 0, f"exit status ({why})")
    stats = stats_at_exit(subprocess.CompletedProcess([], 0, out, err))
    check_equal(stats["stdout_bytes"], len(want), f"bytes the guest sent ({why})")
    check(out == want, f"output differs ({why}): {len(out)} bytes instead of {len(want)}, "
                       f"first difference at {first_difference(out, want)}")


def case_starved_console(tool):
    # The console's own thread gets next to no CPU while the guest answers:
    # it runs at idle priority on a CPU that a busy process holds, while the
    # machine's worker keeps its own CPUs.  Every byte must still arrive:
    # the guest may be handed only as much input as its answer fits into
    # the output ring unread.
    lines = 2000
    script = b"u\r" * lines + b"exit\r"
    want = BANNER + PROMPT + (b"u\r\n" + UNAME_REPLY + PROMPT) * lines + b"exit\r\n"
    check(len(want) - len(BANNER + PROMPT) > 2 * 65536, "the answer must be more than the output ring holds")
    child = subprocess.Popen(tool.command + ["--stats"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    hog = None
    try:
        # The prompt: the machine is started and the console in its loop, on
        # the CPUs it keeps for itself.
        first = read_until(child.stdout.fileno(), PROMPT, DEADLINE_S, "the first prompt")
        console_cpus = os.sched_getaffinity(child.pid)
        if len(os.sched_getaffinity(0)) < 2 or console_cpus == os.sched_getaffinity(0):
            raise Skipped("the console has no CPU of its own apart from the worker's")
        cpu = max(console_cpus)
        hog = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        os.sched_setaffinity(hog.pid, {cpu})
        os.sched_setaffinity(child.pid, {cpu})
        os.sched_setscheduler(child.pid, os.SCHED_IDLE, os.sched_param(0))
        out, err = child.communicate(input=script, timeout=4 * DEADLINE_S)
    except subprocess.TimeoutExpired:
        raise Failure(f"no exit within {4 * DEADLINE_S} s")
    finally:
        if hog is not None:
            hog.kill()
            hog.wait()
        if child.poll() is None:
            child.kill()
            child.communicate()
    out = first + out
    check_equal(child.returncode, 0, "exit status")
    stats = stats_at_exit(subprocess.CompletedProcess([], 0, out, err))
    check_equal(stats["stdout_bytes"], len(want), "bytes the guest sent")
    check(out == want, f"output differs: {len(out)} bytes instead of {len(want)}, "
                       f"first difference at {first_difference(out, want)}")


# A kernel entry that halts 100 times (on the interpreter about 100 ms of
# quiet), then sends BURST_BYTES with nothing between two OUTs and powers off.
BURST_BYTES = 200000
BURST_ENTRY = (bytes.fromhex("31c9")                 # xor ecx, ecx
               + bytes.fromhex("f4")                 # hlt
               + bytes.fromhex("48ffc1")             # inc rcx
               + bytes.fromhex("4883f964")           # cmp rcx, 100
               + bytes.fromhex("75f6")               # jne hlt
               + bytes.fromhex("66baf803")           # mov dx, 0x3f8
               + bytes.fromhex("b07a")               # mov al, 'z'
               + bytes.fromhex("ee") * BURST_BYTES   # out dx, al
               + bytes.fromhex("66ba0105")           # mov dx, 0x501
               + bytes.fromhex("ee")                 # out dx, al: power off
               + bytes.fromhex("f4ebfd"))            # hlt; jmp hlt


def case_burst_after_idle(tool):
    # The console is idle when the burst starts; its next look must come
    # before the burst fills the output ring.  Output the guest sends unasked
    # is dropped while the ring is full, so a console that a busy host holds
    # off its CPU for a few milliseconds loses some: every run must end
    # cleanly, and at least one of them must carry every byte.  A console
    # that waits for a periodic look instead of the event loses bytes in
    # every run.
    with tempfile.TemporaryDirectory(prefix="nimbrava-run-") as scratch:
        kernel = os.path.join(scratch, "burst-bzImage")
        with open(kernel, "wb") as f:
            f.write(bzimage(BURST_ENTRY))
        arrived = []
        for attempt in range(1, 6):
            # The minimal platform: the burst must also run on the interpreter.
            result = run(tool, ["--kernel", kernel, "--platform", "minimal", "--stats"], stdin=subprocess.DEVNULL)
            check_equal(result.returncode, 0, f"exit status (run {attempt})")
            check_equal(stats_at_exit(result)["stdout_bytes"], BURST_BYTES, f"bytes the guest sent (run {attempt})")
            check(result.stdout == b"z" * len(result.stdout), f"run {attempt}: bytes other than the guest's arrived")
            arrived.append(len(result.stdout))
            if len(result.stdout) == BURST_BYTES:
                return
        raise Failure(f"no run carried all {BURST_BYTES} bytes: {arrived} arrived")


# Guests that end their machine, as 64-bit entry code: each runs on the pc
# platform (--kernel implies it) on KVM and the system interpreter, and the
# minimal platform's console interpreter runs those that stay in its forms.
POWER_OFF_ENTRY = bytes([0x66, 0xBA, 0x04, 0x06, 0x66, 0xB8, 0x00, 0x20, 0x66, 0xEF, 0xF4, 0xEB, 0xFD])
TRIPLE_FAULT_ENTRY = bytes([0x0F, 0x0B])  # ud2 with no IDT
KEYBOARD_RESET_ENTRY = bytes([0xB0, 0xFE, 0xE6, 0x64, 0xEB, 0xFE])  # out 0x64, 0xFE
HALT_ENTRY = bytes([0xFA, 0xF4, 0xEB, 0xFD])  # cli; hlt
LEAVE_RAM_ENTRY = bytes([0xE9, 0x00, 0x00, 0x00, 0x04])  # jmp 64 MiB ahead


def case_exit_statuses(tool):
    # {entry code, extra options, exit status, standard error after the prefix, why}
    rows = [
        (POWER_OFF_ENTRY, [], 0, None, "a power-off"),
        (TRIPLE_FAULT_ENTRY, [], 0, None, "a triple fault resets the machine"),
        (KEYBOARD_RESET_ENTRY, [], 0, None, "the keyboard controller's reset"),
        (HALT_ENTRY, [], 3, b"the guest halted", "hlt with interrupts off"),
        (LEAVE_RAM_ENTRY, ["--platform", "minimal", "--backend", "interpreter"], 1,
         b"the machine failed: the guest ran outside its RAM", "the console interpreter leaves RAM"),
    ]
    with tempfile.TemporaryDirectory() as scratch:
        kernel = os.path.join(scratch, "bzImage")
        for entry, extra, code, message, why in rows:
            with open(kernel, "wb") as f:
                f.write(bzimage(entry))
            result = run(tool, ["--kernel", kernel, "--memory", "32"] + extra, stdin=subprocess.DEVNULL)
            check_equal(result.returncode, code, f"exit status ({why})")
            want = b"" if message is None else tool.prefix + message + b"\n"
            check_equal(result.stderr, want, f"standard error ({why})")


def case_kvm_failure(tool):
    # KVM's internal error, forged by the fault-injection preload from the
    # first KVM_RUN on: the tools say the machine failed, in the library's
    # words, and exit 1.
    preload = os.environ.get("NIMBRAVA_TEST_KVM_FAULT_LIBRARY")
    if not preload or not kvm_usable():
        raise Skipped("needs a usable /dev/kvm and the fault-injection library (not under a sanitizer)")
    env = dict(os.environ, LD_PRELOAD=preload, NIMBRAVA_KVM_FAULT="exit:0x11")
    try:
        result = subprocess.run(tool.command + ["--backend", "kvm"], stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=DEADLINE_S, env=env)
    except subprocess.TimeoutExpired:
        raise Failure(f"no exit within {DEADLINE_S} s after KVM's internal error")
    check_equal(result.returncode, 1, "exit status")
    said = tool.prefix + b"the machine failed: KVM internal error: suberror 1 (emulation failure) at rip 0x"
    check(result.stderr.startswith(said) and result.stderr.count(b"\n") == 1,
          f"standard error: {result.stderr!r}")


def case_kernel_warnings(tool):
    with tempfile.TemporaryDirectory() as scratch:
        old = os.path.join(scratch, "old-bzImage")
        with open(old, "wb") as f:
            f.write(bzimage(POWER_OFF_ENTRY, version=0x0105))
        # {--kernel, why the library boots its built-in guest instead}
        rows = [
            (MISSING_KERNEL, b"cannot open: No such file or directory"),
            (NOT_A_KERNEL, b"not a bzImage: no HdrS signature"),
            (scratch, b"not a regular file"),
            (old, b"boot protocol 1.05 is older than 2.00"),
        ]
        for kernel, why in rows:
            result = run(tool, ["--kernel", kernel, "--platform", "pc"], input=b"exit\r")
            check_equal(result.returncode, 0, f"exit status ({why})")
            check_equal(result.stdout, BANNER + PROMPT + b"exit\r\n", f"the built-in guest runs ({why})")
            check_equal(result.stderr, tool.prefix + b"warning: --kernel " + os.fsencode(kernel) + b": " + why +
                        b"; the built-in guest runs instead\n", f"warning ({why})")

        linux = os.path.join(scratch, "linux-bzImage")
        with open(linux, "wb") as f:
            f.write(bzimage(POWER_OFF_ENTRY, kernel_version=b"6.1.0 (test) #1"))
        result = run(tool, ["--kernel", linux, "--platform", "minimal"], stdin=subprocess.DEVNULL)
        check_equal(result.returncode, 0, "a Linux kernel on the minimal platform still runs")
        check_equal(result.stderr, tool.prefix + b"warning: a Linux kernel needs --platform pc (the minimal platform "
                    b"has no interrupts, timer or CPUID table)\n", "the minimal platform's warning")
        result = run(tool, ["--kernel", linux], stdin=subprocess.DEVNULL)
        check_equal((result.returncode, result.stderr), (0, b""), "the same kernel on the pc platform: no warning")

        # 40 MiB decompressed from 1 MiB on: it needs 41 MiB of guest RAM.
        large = os.path.join(scratch, "large-bzImage")
        with open(large, "wb") as f:
            f.write(bzimage(POWER_OFF_ENTRY, init_size=40 << 20))
        for memory, code in (("32", 2), ("40", 2), ("41", 0)):
            result = run(tool, ["--kernel", large, "--memory", memory], stdin=subprocess.DEVNULL)
            check_equal(result.returncode, code, f"exit status with --memory {memory}")
            if code == 2:
                check_equal(result.stderr, tool.prefix + b"--memory " + memory.encode() +
                            b" is below the 41 MiB this kernel needs (try --help)\n", f"refusal of --memory {memory}")


def case_bad_options(tool):
    # {args, words the one-line message names, why}
    rows = [
        (["--frobnicate"], "--frobnicate", "unknown option"),
        (["-x"], "-x", "unknown short option"),
        (["extra"], "extra", "arguments are not accepted"),
        (["--memory"], "--memory", "missing value"),
        (["--timeout"], "--timeout", "missing value"),
        (["--memory", "abc"], "abc", "memory is not a number"),
        (["--memory", "-64"], "-64", "memory with a sign"),
        (["--memory", "64M"], "64M", "memory with a unit"),
        (["--memory", "99999999999999999999"], "99999999999999999999", "memory beyond 64 bits"),
        (["--timeout", "soon"], "soon", "timeout is not a number"),
        (["--timeout", "1.5"], "1.5", "timeout in whole seconds only"),
        (["--memory", "64", "--config", "{}"], "--config", "--config with --memory"),
        (["--config", "{}", "--kernel", "x"], "--config", "--config with --kernel, in either order"),
        (["--config", "{}", "--cmdline", "quiet"], "--config", "--config with --cmdline"),
        (["--kernel", 'bz"Image'], "--kernel", "a double quote would end the path early"),
        (["--cmdline", 'init="/bin/sh"'], "--cmdline", "a double quote would end the command line early"),
        (["--kernel", "k" * 512], "--kernel", "a path the library would cut short"),
        (["--cmdline", "c" * 2048], "--cmdline", "a command line the library would cut short"),
        (["--stats=yes"], "--stats", "a flag with a value"),
        (["--platform", "PC"], "--platform", "platform names are exact"),
        (["--platform"], "--platform", "missing value"),
        (["--initrd", "/tmp/initrd"], "--initrd", "an initrd without a kernel"),
        (["--kernel", "k", "--platform", "minimal", "--initrd", "i"], "--initrd", "an initrd on the minimal platform"),
        (["--kernel", "builtin", "--initrd", "i"], "--initrd", "the built-in guest named: no pc platform implied"),
        (["--config", "{}", "--platform", "pc"], "--config", "--config with --platform"),
        (["--config", "{}", "--backend", "kvm"], "--config", "--config with --backend"),
        (["--backend", "KVM"], "--backend", "backend names are exact"),
        (["--config", "{}", "--no-jit"], "--config", "--config with --no-jit"),
        (["--no-jit=yes"], "--no-jit", "--no-jit takes no value"),
        (["--initrd", "i", "--config", "{}"], "--config", "--config with --initrd"),
        (["--kernel", "k", "--initrd", 'init"rd'], "--initrd", "a double quote would end the path early"),
        (["--kernel", "k", "--initrd", "i" * 512], "--initrd", "a path the library would cut short"),
        (["--mem", "64"], "--mem", "no abbreviations"),
        (["--memory", "17592186044416"], "17592186044416", "memory whose bytes do not fit in 64 bits"),
        (["--platform", "bogus"], "bogus", "an unknown platform"),
        (["--initrd", "/nonexistent/initrd"], "--initrd", "an initrd with the default platform"),
    ]
    for args, named, why in rows:
        result = run(tool, args, stdin=subprocess.DEVNULL)
        message = result.stderr.decode(errors="replace")
        check_equal(result.returncode, 2, f"exit status for {why} ({args[:3]})")
        check(message.count("\n") == 1 and message.startswith(tool.prefix.decode()) and named in message,
              f"message for {why}: {message!r}")
        check_equal(result.stdout, b"", f"standard output for {why}")


def case_help_and_version(tool):
    result = run(tool, ["--help"], stdin=subprocess.DEVNULL)
    check_equal(result.returncode, 0, "--help exit status")
    for word in (b"--memory", b"--kernel", b"--initrd", b"--cmdline", b"--platform", b"--backend", b"--config", b"--stats",
                 b"--timeout", b"Ctrl-A x"):
        check(word in result.stdout, f"--help does not mention {word!r}")
    result = run(tool, ["--version"], stdin=subprocess.DEVNULL)
    check_equal(result.returncode, 0, "--version exit status")
    check_equal(result.stdout, b"nimbrava-run 1.0.0 (library 1.0.0)\n", "--version output")


def case_create_failure(tool):
    # The most MiB whose size in bytes still fits in 64 bits: no host has it.
    result = run(tool, ["--memory", "17592186044415"], stdin=subprocess.DEVNULL)
    check_equal(result.returncode, 1, "exit status")
    check(b"Failed to allocate 17592186044415 MB guest RAM" in result.stderr,
          f"the library's reason is not shown: {result.stderr!r}")


def case_pc_platform(tool):
    # {args, the refusal's text (None: the machine runs), why}; the same
    # with KVM and on the interpreter
    rows = [
        (["--platform", "pc"], None, "the built-in guest on the pc platform"),
        (["--kernel", MISSING_KERNEL, "--initrd", MISSING_INITRD],
         f"Initrd {MISSING_INITRD} needs a kernel, and the built-in guest runs".encode(),
         "an initrd for the built-in guest that an unusable kernel leaves"),
        (["--kernel", NOT_A_KERNEL, "--platform", "pc", "--initrd", MISSING_INITRD],
         f"Initrd {MISSING_INITRD} needs a kernel, and the built-in guest runs".encode(),
         "the same with the platform named"),
    ]
    for args, text, why in rows:
        result = run(tool, args, input=b"exit\r")
        if text is None:
            check_equal(result.returncode, 0, f"exit status ({why})")
            check_equal(result.stdout, BANNER + PROMPT + b"exit\r\n", f"console output ({why})")
            continue
        check_equal(result.returncode, 1, f"exit status ({why})")
        check_equal(result.stderr, tool.prefix + b"cannot create the machine: " + text + b"\n", f"message ({why})")


def case_closed_descriptors(tool):
    # A standard descriptor closed at the start must not become the next one
    # opened (under KVM, /dev/kvm): a closed input is an empty one, a closed
    # error output loses the messages, and a closed output is reported.
    # {args, input, redirection, exit status, output, standard error, why}
    rows = [
        (["--timeout", "1"], None, "<&-", 124, None, [tool.prefix + b"time limit reached"],
         "standard input closed: no input, the guest runs until the time limit"),
        ([], b"uname\rexit\r", "2>&-", 0, BANNER + PROMPT + b"uname\r\n" + UNAME_REPLY + PROMPT + b"exit\r\n", [],
         "standard error closed"),
        ([], b"exit\r", ">&-", 1, b"", [tool.prefix + b"cannot write the console output: standard output is closed"],
         "standard output closed"),
    ]
    for args, input, closing, code, output, errors, why in rows:
        result = run(tool, args, input=input, stdin=None if input is not None else subprocess.DEVNULL, closing=closing)
        check_equal(result.returncode, code, f"exit status ({why})")
        if output is None:
            check((BANNER + PROMPT).startswith(result.stdout), f"output ({why}): {result.stdout!r}")
        else:
            check_equal(result.stdout, output, f"output ({why})")
        check_equal(result.stderr.splitlines(), errors, f"standard error ({why})")


def started_with_pipes(tool, **popen):
    """The tool with its input and output on pipes whose other ends the test
    keeps (the output's write end too, to see its file status flags), once
    the banner and prompt have come."""
    in_read, in_write = os.pipe()
    out_read, out_write = os.pipe()
    child = subprocess.Popen(tool.command, stdin=in_read, stdout=out_write, stderr=subprocess.DEVNULL, **popen)
    os.close(in_read)
    try:
        check_equal(read_until(out_read, PROMPT, DEADLINE_S, "the first prompt"), BANNER + PROMPT, "banner and prompt")
    except BaseException:
        child.kill()
        child.wait()
        raise
    return child, in_write, out_read, out_write


def case_pipe_signals(tool):
    # Each terminating signal ends the run with 128 + its number, and the
    # output, which the tool made non-blocking, is blocking again: the
    # descriptor is shared with whoever started the tool.
    for sig in TERMINATING_SIGNALS:
        child, in_write, out_read, out_write = started_with_pipes(tool)
        try:
            check(nonblocking(out_write), f"standard output is non-blocking during the run ({sig.name})")
            child.send_signal(sig)
            check_equal(wait_exit_within(child, DEADLINE_S, sig.name), 128 + sig, f"exit status after {sig.name}")
            check(not nonblocking(out_write), f"standard output is left non-blocking after {sig.name}")
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            for fd in (in_write, out_read, out_write):
                os.close(fd)


def case_pipe_job_control(tool):
    # Stopped by SIGTSTP, the tool leaves its output blocking, as the shell
    # and the programs it runs next expect; continued, it takes non-blocking
    # output again and goes on where it was.  Its own process group, as a
    # shell starts a job: one that is not orphaned stops on SIGTSTP.
    child, in_write, out_read, out_write = started_with_pipes(tool, preexec_fn=os.setpgrp)
    try:
        check(nonblocking(out_write), "standard output is non-blocking during the run")
        child.send_signal(signal.SIGTSTP)
        wait_stopped(child.pid, "SIGTSTP")
        check(not nonblocking(out_write), "standard output is blocking while the tool is stopped")
        child.send_signal(signal.SIGCONT)
        wait_until(lambda: nonblocking(out_write), "standard output non-blocking again after SIGCONT")
        os.write(in_write, b"uname\rexit\r")
        rest = b"uname\r\n" + UNAME_REPLY + PROMPT + b"exit\r\n"
        check_equal(read_until(out_read, b"exit\r\n", DEADLINE_S, "the rest of the dialogue"), rest,
                    "the dialogue after SIGCONT")
        check_equal(wait_exit_within(child, DEADLINE_S, "power-off"), 0, "exit status after the power-off")
        check(not nonblocking(out_write), "standard output is blocking after the run")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        for fd in (in_write, out_read, out_write):
            os.close(fd)


# ---- Terminal mode -----------------------------------------------------------

def on_terminal(data):
    """What a fresh pseudo-terminal shows of bytes written to it: its output
    processing (ONLCR) turns every LF into CR LF."""
    return data.replace(b"\n", b"\r\n")


def column_after(shown):
    """The cursor's column once a terminal has shown `shown` from column 0:
    CR returns to column 0, LF only moves down a line."""
    column = 0
    for byte in shown:
        if byte == ord("\r"):
            column = 0
        elif byte != ord("\n"):
            column += 1
    return column


class TerminalRun:
    """nimbrava-run on a fresh pseudo-terminal.  The slave side stays open
    here too, so its modes can be read before, during and after the run.
    With piped_stdout, standard output goes to a pipe instead, and that pipe
    is what expect() and read_until() read.  With stdout_fd, standard output
    goes to that descriptor, and they read the terminal (standard error).

    By default the program gets a session of its own with the terminal as its
    controlling terminal.  As a job (job=True) it is instead a process group
    of its own in the test's session, as a shell starts a job: that group is
    not orphaned, so SIGTSTP stops it, and the test plays the shell."""

    def __init__(self, tool, args, piped_stdout=False, stdout_fd=None, job=False):
        self.master, self.slave = os.openpty()
        self.modes_before = termios.tcgetattr(self.slave)
        self.unread = b""
        stdout_read, stdout_write = os.pipe() if piped_stdout else (None, self.slave if stdout_fd is None else stdout_fd)
        self.output = stdout_read if piped_stdout else self.master
        self.pid = os.fork()
        if self.pid == 0:
            try:
                if job:
                    os.setpgid(0, 0)
                else:
                    os.setsid()
                    fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                os.dup2(self.slave, 0)
                os.dup2(stdout_write, 1)
                os.dup2(self.slave, 2)
                os.execv(tool.command[0], tool.command + args)
            finally:
                os._exit(127)
        if piped_stdout:
            os.close(stdout_write)

    def _read_some(self, wait_s):
        # The terminal is drained too, so that the program never blocks on it.
        ready, _, _ = select.select(list({self.output, self.master}), [], [], wait_s)
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                continue
            if fd == self.output:
                self.unread += data

    def expect(self, want, what):
        """The next bytes of the terminal's output must be exactly `want`."""
        deadline = time.monotonic() + DEADLINE_S
        while len(self.unread) < len(want) and want.startswith(self.unread) and time.monotonic() < deadline:
            self._read_some(0.05)
        got, self.unread = self.unread[:len(want)], self.unread[len(want):]
        check_equal(got, want, what)

    def read_until(self, marker, what):
        """The output up to and including the first `marker`."""
        deadline = time.monotonic() + DEADLINE_S
        while marker not in self.unread and time.monotonic() < deadline:
            self._read_some(0.05)
        check(marker in self.unread, f"no {what} within {DEADLINE_S} s: {self.unread!r}")
        end = self.unread.index(marker) + len(marker)
        got, self.unread = self.unread[:end], self.unread[end:]
        return got

    def read_line(self, what):
        deadline = time.monotonic() + DEADLINE_S
        while b"\r\n" not in self.unread and time.monotonic() < deadline:
            self._read_some(0.05)
        check(b"\r\n" in self.unread, f"no {what} within {DEADLINE_S} s: {self.unread!r}")
        line, self.unread = self.unread.split(b"\r\n", 1)
        return line

    def type(self, keys):
        os.write(self.master, keys)

    def wait_exit(self, drain=True, deadline_s=DEADLINE_S):
        """The exit status.  The terminal is kept drained while it exits,
        unless drain is false (a terminal that takes no more output)."""
        deadline = time.monotonic() + deadline_s
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.pid = 0
                return os.waitstatus_to_exitcode(status)
            if drain:
                self._read_some(0.05)
            else:
                time.sleep(0.05)
        raise Failure(f"nimbrava-run did not exit within {deadline_s} s")

    def wait_stopped(self, what):
        wait_stopped(self.pid, what, keep_going=lambda: self._read_some(0.05))

    def modes(self):
        return termios.tcgetattr(self.slave)

    def close(self):
        if self.pid:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        if self.output != self.master:
            os.close(self.output)
        os.close(self.master)
        os.close(self.slave)


def check_raw(modes, before):
    """Input as raw as cfmakeraw makes it; output processing as it was."""
    iflag, oflag, cflag, lflag = modes[0], modes[1], modes[2], modes[3]
    check(lflag & (termios.ICANON | termios.ECHO | termios.ECHONL | termios.ISIG | termios.IEXTEN) == 0,
          "the terminal is not in raw mode (lflag)")
    check(iflag & (termios.ICRNL | termios.INLCR | termios.IGNCR | termios.IXON | termios.ISTRIP | termios.BRKINT)
          == 0, "carriage returns, Ctrl-S or the eighth bit are still translated")
    check(cflag & (termios.CSIZE | termios.PARENB) == termios.CS8, "bytes are not 8 bits without parity")
    check(before[1] & (termios.OPOST | termios.ONLCR) == termios.OPOST | termios.ONLCR,
          "a fresh pseudo-terminal processes output")
    check_equal(oflag, before[1], "output modes during the run")


def terminal_run(tool, args, body):
    session = TerminalRun(tool, args)
    try:
        session.expect(on_terminal(ESCAPE_HELP + BANNER + PROMPT), "escape keys, banner and prompt")
        check_raw(session.modes(), session.modes_before)
        body(session)
        check_equal(session.modes(), session.modes_before, "terminal modes after the run")
    finally:
        session.close()


def case_terminal_session(tool):
    # {keys typed, bytes the guest receives (and echoes), its answer, why}
    rows = [
        (b"uname\r", b"uname\r", b"\n" + UNAME_REPLY + PROMPT, "a command, ended by the Enter key's CR"),
        (b"\x03\r", b"\x03\r", b"\ncmd: \x03\n" + PROMPT, "Ctrl-C is a byte for the guest, not a signal"),
        (b"\x1a\x1c\r", b"\x1a\x1c\r", b"\ncmd: \x1a\x1c\n" + PROMPT, "Ctrl-Z and Ctrl-\\ reach the guest too"),
        (b"\x01\x01\r", b"\x01\r", b"\ncmd: \x01\n" + PROMPT, "Ctrl-A Ctrl-A sends one Ctrl-A"),
        (b"\x01ls\r", b"ls\r", b"\ncmd: ls\n" + PROMPT, "Ctrl-A before another key sends that key alone"),
    ]

    def body(session):
        # The guest ends its lines with a bare LF: the terminal shows CR LF,
        # so the next prompt starts at column 0, not where the line ended.
        session.type(b"help\r")
        shown = session.read_until(PROMPT, "prompt after help")
        check_equal(shown, b"help\r" + b"\r\n" + b"cmd: help\r\n" + PROMPT, "help on the terminal")
        check_equal(column_after(shown[:-len(PROMPT)]), 0, "column of the prompt after help")
        for keys, received, answer, why in rows:
            session.type(keys)
            session.expect(on_terminal(received + answer), why)
        session.type(b"\x01s")
        # The cursor stood after the prompt: the statistics start a line of
        # their own (the runner's own CR LF shows as CR CR LF).
        check_equal(session.read_line("line break before the statistics"), b"\r", "rest of the prompt line")
        line = session.read_line("statistics line after Ctrl-A s")
        check(b'"vm_id":1' in line and b'"status":"running"' in line, f"statistics line: {line!r}")
        sent = len(b"help\r") + sum(len(received) for _, received, _, _ in rows)
        check(f'"stdin_bytes":{sent},'.encode() in line, f"escape keys reached the guest: {line!r}")
        session.type(b"\x01x")
        check_equal(session.wait_exit(), 0, "exit status after Ctrl-A x")

    terminal_run(tool, [], body)


def case_terminal_poweroff(tool):
    def body(session):
        session.type(b"exit\r")
        session.expect(on_terminal(b"exit\r\n"), "echo of the exit line")
        check_equal(session.wait_exit(), 0, "exit status after the guest powered off")

    terminal_run(tool, [], body)


def case_terminal_piped_output(tool):
    # Keys from a terminal, output into a pipe: the pipe gets the guest's
    # bytes exactly, bare line feeds included.
    session = TerminalRun(tool, [], piped_stdout=True)
    try:
        session.expect(BANNER + PROMPT, "banner and prompt in the pipe")
        check_raw(session.modes(), session.modes_before)
        session.type(b"help\r")
        session.expect(b"help\r" + b"\n" + b"cmd: help\n" + PROMPT, "help in the pipe")
        session.type(b"exit\r")
        session.expect(b"exit\r" + b"\n", "echo of the exit line in the pipe")
        check_equal(session.wait_exit(), 0, "exit status after the guest powered off")
        check_equal(session.modes(), session.modes_before, "terminal modes after the run")
    finally:
        session.close()


def case_terminal_signals(tool):
    # A resize (SIGWINCH) changes nothing: the machine goes on answering.  A
    # terminating signal from outside ends the run with 128 + its number, and
    # the terminal gets its modes back and its blocking output (the
    # descriptor is the shell's too).
    for sig in TERMINATING_SIGNALS:
        def body(session):
            for _ in range(20):
                os.kill(session.pid, signal.SIGWINCH)
            session.type(b"uname\r")
            session.expect(on_terminal(b"uname\r\n" + UNAME_REPLY + PROMPT), "the answer after SIGWINCH")
            check(nonblocking(session.slave), "the terminal's output is non-blocking during the run")
            os.kill(session.pid, sig)
            check_equal(session.wait_exit(), 128 + sig, f"exit status after {sig.name}")
            check(not nonblocking(session.slave), f"the terminal's output is left non-blocking after {sig.name}")

        terminal_run(tool, [], body)


def case_terminal_job_control(tool):
    # Stopped, the runner leaves the terminal as the shell had it; continued
    # (fg), it takes raw mode and non-blocking output again, so a typed line
    # is echoed once, by the guest, and Ctrl-C is a byte for the guest.
    # {how it is stopped, whether the shell puts its own modes back, why}
    rows = [
        (signal.SIGTSTP, False, "SIGTSTP: the runner gives the terminal back, then stops"),
        (signal.SIGSTOP, True, "SIGSTOP, which no program catches: the shell puts its modes back, as shells do"),
    ]
    for sig, shell_restores, why in rows:
        session = TerminalRun(tool, [], job=True)
        try:
            session.expect(on_terminal(ESCAPE_HELP + BANNER + PROMPT), f"escape keys, banner and prompt ({why})")
            check_raw(session.modes(), session.modes_before)
            os.kill(session.pid, sig)
            session.wait_stopped(why)
            if shell_restores:
                termios.tcsetattr(session.slave, termios.TCSANOW, session.modes_before)
                os.set_blocking(session.slave, True)
            else:
                check_equal(session.modes(), session.modes_before, f"terminal modes while stopped ({why})")
                check(not nonblocking(session.slave), f"the terminal's output is blocking while stopped ({why})")
            os.kill(session.pid, signal.SIGCONT)
            deadline = time.monotonic() + DEADLINE_S
            while session.modes() == session.modes_before and time.monotonic() < deadline:
                session._read_some(0.05)
            check_raw(session.modes(), session.modes_before)
            wait_until(lambda: nonblocking(session.slave), f"non-blocking output again after SIGCONT ({why})")
            session.type(b"uname\r")
            session.expect(on_terminal(b"uname\r\n" + UNAME_REPLY + PROMPT), f"one echo of a typed line ({why})")
            session.type(b"\x03\r")
            session.expect(on_terminal(b"\x03\r\ncmd: \x03\n" + PROMPT), f"Ctrl-C reaches the guest ({why})")
            session.type(b"\x01x")
            check_equal(session.wait_exit(), 0, f"exit status after Ctrl-A x ({why})")
            check_equal(session.modes(), session.modes_before, f"terminal modes after the run ({why})")
            check(not nonblocking(session.slave), f"the terminal's output is blocking after the run ({why})")
        finally:
            session.close()


# A kernel entry that reads no input and sends nothing: hlt; jmp hlt.
DEAF_ENTRY = bytes.fromhex("f4ebfd")
# A kernel entry that sends 'z' for ever: mov dx, 0x3f8; mov al, 'z'; out dx, al; jmp out.
TALKING_ENTRY = bytes.fromhex("66baf803" "b07a" "ee" "ebfd")


def case_terminal_deaf_guest(tool):
    # With a guest that reads nothing, input piles up: Ctrl-A x must still be
    # seen after far more keys than the runner and the input ring hold.
    typed = 512 * 1024
    with tempfile.TemporaryDirectory(prefix="nimbrava-run-") as scratch:
        kernel = os.path.join(scratch, "deaf-bzImage")
        with open(kernel, "wb") as f:
            f.write(bzimage(DEAF_ENTRY))
        session = TerminalRun(tool, ["--kernel", kernel, "--platform", "minimal", "--stats"])
        try:
            session.expect(on_terminal(ESCAPE_HELP), "escape keys")
            sent = 0
            os.set_blocking(session.master, False)
            deadline = time.monotonic() + DEADLINE_S
            while sent < typed and time.monotonic() < deadline:
                if select.select([], [session.master], [], 0.05)[1]:
                    try:
                        sent += os.write(session.master, b"a" * min(4096, typed - sent))
                    except BlockingIOError:
                        pass
                session._read_some(0)
            os.set_blocking(session.master, True)
            check(sent == typed, f"the runner stopped reading the terminal after {sent} of {typed} typed bytes")
            session.type(b"\x01x")
            check_equal(session.wait_exit(), 0, "exit status after Ctrl-A x")
            check_equal(session.modes(), session.modes_before, "terminal modes after the run")
            stats = json.loads(session.read_line("statistics line"))
            check_equal(stats["stdin_bytes"], 65536, "bytes the guest's input ring took")
        finally:
            session.close()


def worker_threads(pid):
    """The machine worker threads of process `pid`, by the name each gives itself."""
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return [name for name in names if name.startswith("nimbrava-vm-")]


def case_terminal_stalled_output(tool):
    # A terminal that takes no more output (a stalled emulator, or Ctrl-S on
    # a real one) must not hold up Ctrl-A x: the run ends a moment after it,
    # also when the guest has powered off and its output still waits.
    # {kernel entry, whether the guest powers off, why}
    rows = [
        (TALKING_ENTRY, False, "a guest that talks for ever"),
        (BURST_ENTRY, True, "a guest that has powered off, its output still waiting"),
    ]
    for entry, powers_off, why in rows:
        with tempfile.TemporaryDirectory(prefix="nimbrava-run-") as scratch:
            kernel = os.path.join(scratch, "talking-bzImage")
            with open(kernel, "wb") as f:
                f.write(bzimage(entry))
            session = TerminalRun(tool, ["--kernel", kernel, "--platform", "minimal"])
            try:
                session.expect(on_terminal(ESCAPE_HELP) + b"zzzz", f"escape keys and the first output ({why})")
                # From here the terminal is no longer read: once its buffer
                # is full, the guest's output waits in the runner.
                last, same = -1, 0
                deadline = time.monotonic() + DEADLINE_S
                while same < 5 and time.monotonic() < deadline:
                    time.sleep(0.1)
                    now = unread(session.master)
                    same = same + 1 if now == last else 0
                    last = now
                check(same == 5, f"the terminal's buffer did not fill up ({why})")
                if powers_off:
                    wait_until(lambda: not worker_threads(session.pid), f"the guest's power-off ({why})")
                session.type(b"\x01x")
                check_equal(session.wait_exit(drain=False, deadline_s=10), 0, f"exit status after Ctrl-A x ({why})")
                check_equal(session.modes(), session.modes_before, f"terminal modes after the run ({why})")
            finally:
                session.close()


def case_terminal_blocked_output(tool):
    # Keys from a terminal, output into a FIFO that is never read: the time
    # limit still ends the run, and the terminal gets its modes back.
    reader = StalledReader()
    session = TerminalRun(tool, ["--timeout", "2", "--stats"], stdout_fd=reader.write_end)
    try:
        session.expect(on_terminal(ESCAPE_HELP), "escape keys on the terminal")
        session.type(b"u\r" * 2000)
        check_raw(session.modes(), session.modes_before)
        check_equal(session.wait_exit(), 124, "exit status")
        check_equal(session.modes(), session.modes_before, "terminal modes after the run")
        check_equal(session.read_line("time limit message"), b"nimbrava-run: time limit reached", "message")
        reader.check_left_behind(json.loads(session.read_line("statistics line")), "2,000 uname lines")
    finally:
        session.close()
        reader.close()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    kinds = {"nimbrava-run": lambda rest: rest, "python-module": lambda rest: rest + ["-m", "nimbrava"]}
    if len(sys.argv) < 4 or sys.argv[1] not in CASES or sys.argv[2] not in kinds:
        print(f"usage: {sys.argv[0]} {{{'|'.join(CASES)}}} {{nimbrava-run PATH | python-module PYTHON [ARG...]}}",
              file=sys.stderr)
        return 2
    tool = Tool(sys.argv[2], kinds[sys.argv[2]](sys.argv[3:]))
    try:
        CASES[sys.argv[1]](tool)
    except Failure as failure:
        print(f"FAIL {sys.argv[1]}: {failure}")
        return 1
    except Skipped as reason:
        print(f"skipped {sys.argv[1]}: {reason}")
        return 77
    print(f"ok {sys.argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
