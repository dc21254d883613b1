"""python -m nimbrava driven through pipes, as nimbrava-run is with piped input."""
import json
import os
import select
import signal
import subprocess
import sys
import time

import pytest

from support import BANNER, DEADLINE_S, PROMPT, UNAME_REPLY

DIALOGUE = BANNER + PROMPT + b"uname\r\n" + UNAME_REPLY + PROMPT + b"exit\r\n"


def console(args, input=None, stdin=None, environment=None, deadline_s=DEADLINE_S):
    env = dict(os.environ, **(environment or {}))
    try:
        return subprocess.run([sys.executable, "-m", "nimbrava"] + args, input=input, stdin=stdin, env=env,
                              capture_output=True, timeout=deadline_s)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"{args} did not exit within {deadline_s} s; output so far {e.stdout!r}")


def stats_at_exit(result):
    lines = result.stderr.decode(errors="replace").strip().splitlines()
    assert lines, "no statistics line on stderr"
    return json.loads(lines[-1])


def test_dialogue_through_a_pipe():
    result = console([], input=b"uname\rexit\r")
    assert (result.returncode, result.stdout, result.stderr) == (0, DIALOGUE, b"")


def test_stats_at_exit():
    result = console(["--stats", "--memory", "32"], input=b"uname\rexit\r")
    assert result.returncode == 0
    stats = stats_at_exit(result)
    assert (stats["status"], stats["memory_mb"]) == ("stopped", 32)
    assert (stats["stdin_bytes"], stats["stdout_bytes"]) == (len(b"uname\rexit\r"), len(result.stdout))


def test_input_larger_than_the_ring_is_all_delivered():
    line = b"a" * 1000 + b"\r"
    lines = 70
    script = line * lines + b"exit\r"
    result = console(["--stats"], input=script, deadline_s=4 * DEADLINE_S)
    assert result.returncode == 0
    reply = b"a" * 1000 + b"\r\n" + b"cmd: " + b"a" * 63 + b"\n" + PROMPT
    want = BANNER + PROMPT + reply * lines + b"exit\r\n"
    assert len(result.stdout) == len(want) and result.stdout == want
    assert stats_at_exit(result)["stdin_bytes"] == len(script)


def test_time_limit():
    result = console(["--timeout", "1"], stdin=subprocess.DEVNULL)
    assert result.returncode == 124
    assert (BANNER + PROMPT).startswith(result.stdout)
    assert b"time limit reached" in result.stderr


# {arguments, words the message names, why}
BAD_OPTIONS = [
    (["--frobnicate"], "--frobnicate", "unknown option"),
    (["extra"], "extra", "arguments are not accepted"),
    (["--mem", "64"], "--mem", "no abbreviations"),
    (["--memory"], "--memory", "missing value"),
    (["--memory", "abc"], "abc", "memory is not a number"),
    (["--memory", "-64"], "--memory", "memory with a sign"),
    (["--memory", "64M"], "64M", "memory with a unit"),
    (["--memory", "17592186044416"], "memory_mb", "memory whose bytes do not fit in 64 bits"),
    (["--timeout", "1.5"], "1.5", "timeout in whole seconds only"),
    (["--kernel", 'bz"Image'], "double quote", "a quote would end the path early"),
    (["--cmdline", "c" * 2048], "2047", "a command line the library would cut short"),
    (["--stats=yes"], "--stats", "a flag with a value"),
]


@pytest.mark.parametrize("args, named", [row[:2] for row in BAD_OPTIONS], ids=[row[2] for row in BAD_OPTIONS])
def test_bad_options(args, named):
    result = console(args, stdin=subprocess.DEVNULL)
    message = result.stderr.decode(errors="replace")
    assert result.returncode == 2
    assert message.strip().splitlines()[-1].startswith("python -m nimbrava: ") and named in message
    assert result.stdout == b""


# {arguments, environment, words on stderr, why}
FAILURES = [
    (["--memory", "17592186044415"], {}, "cannot create the machine: Failed to allocate 17592186044415 MB guest RAM",
     "the library's reason"),
    ([], {"NIMBRAVA_VM_LIBRARY": "/nonexistent/libnimbrava-vm.so.1"}, "/nonexistent/libnimbrava-vm.so.1",
     "a library that cannot be loaded"),
    (["--library", "/nonexistent/other.so"], {}, "/nonexistent/other.so", "--library names the file"),
]


@pytest.mark.parametrize("args, environment, words", [row[:3] for row in FAILURES], ids=[row[3] for row in FAILURES])
def test_failures(args, environment, words):
    result = console(args, stdin=subprocess.DEVNULL, environment=environment)
    assert result.returncode == 1
    assert words in result.stderr.decode(errors="replace")


def test_version():
    result = console(["--version"], stdin=subprocess.DEVNULL)
    assert (result.returncode, result.stdout) == (0, b"nimbrava 1.0.0 (library 1.0.0)\n")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_signal_ends_the_run_with_128_plus_its_number(sig):
    child = subprocess.Popen([sys.executable, "-m", "nimbrava"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        # Only once the prompt is there does the console loop run.
        seen = b""
        deadline = time.monotonic() + DEADLINE_S
        while not seen.endswith(PROMPT) and time.monotonic() < deadline:
            if select.select([child.stdout], [], [], 0.05)[0]:
                seen += os.read(child.stdout.fileno(), 4096)
        assert seen == BANNER + PROMPT
        child.send_signal(sig)
        assert child.wait(timeout=DEADLINE_S) == 128 + sig
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        for stream in (child.stdin, child.stdout, child.stderr):
            stream.close()
