"""What is python -m nimbrava's own: finding the library, and its help and
version.  Everything it shares with nimbrava-run (options, checks, exit
statuses, output, signals) runs through both tools in
tests/console_tools_test.py."""
import os
import subprocess
import sys

import pytest

from support import DEADLINE_S


def console(args, environment=None):
    env = dict(os.environ, **(environment or {}))
    try:
        return subprocess.run([sys.executable, "-m", "nimbrava"] + args, stdin=subprocess.DEVNULL, env=env,
                              capture_output=True, timeout=DEADLINE_S)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"{args} did not exit within {DEADLINE_S} s; output so far {e.stdout!r}")


# {arguments, environment, words on stderr, why}
FAILURES = [
    ([], {"NIMBRAVA_VM_LIBRARY": "/nonexistent/libnimbrava-vm.so.1"}, "/nonexistent/libnimbrava-vm.so.1",
     "a library that cannot be loaded"),
    (["--library", "/nonexistent/other.so"], {}, "/nonexistent/other.so", "--library names the file"),
    (["--library", "/nonexistent/other.so", "--version"], {}, "/nonexistent/other.so",
     "--version asks the library named"),
]


@pytest.mark.parametrize("args, environment, words", [row[:3] for row in FAILURES], ids=[row[3] for row in FAILURES])
def test_failures(args, environment, words):
    result = console(args, environment=environment)
    assert result.returncode == 1
    message = result.stderr.decode(errors="replace")
    assert message.startswith("python -m nimbrava: ") and words in message
    assert result.stdout == b""


def test_version():
    result = console(["--version"])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"nimbrava 1.0.0 (library 1.0.0)\n", b"")


def test_help_names_every_option():
    result = console(["--help"])
    assert result.returncode == 0 and result.stderr == b""
    for option in (b"--memory", b"--kernel", b"--initrd", b"--cmdline", b"--platform", b"--backend", b"--disk", b"--disk-readonly",
                   b"--config", b"--stats", b"--timeout", b"--library", b"--version", b"--help"):
        assert option in result.stdout, f"--help does not mention {option!r}"


# The console's count of the built-in guest's answers (nimbrava._answer)
# against the guest: once it powered off, it sent exactly what was counted.
ANSWER_SCRIPTS = [
    (b"exit\r", "the banner, the prompt and the power-off line"),
    (b"uname\rls\nexit\r", "the uname reply, a line ended by LF"),
    (b"a" * 63 + b"\r" + b"b" * 64 + b"\r" + b"c" * 200 + b"\rq\r", "long lines: only 63 bytes are sent back"),
    (b"a\0b\r\0\rex\r", "a NUL ends the text sent back"),
    (b"\r\n\r\ne\rx\rexample\r", "empty lines; e alone and x alone are commands"),
    (b"quit now\r", "a line starting with q"),
]


@pytest.mark.parametrize("script", [row[0] for row in ANSWER_SCRIPTS], ids=[row[1] for row in ANSWER_SCRIPTS])
def test_the_answer_count_matches_the_builtin_guest(script):
    from nimbrava import Machine
    from nimbrava._answer import BuiltinAnswer
    answer = BuiltinAnswer()
    answer.take(script)
    # Entering the block starts the machine; a second start after the guest
    # powered off would run it again from its hlt.
    with Machine(memory_mb=16, backend="interpreter") as machine:
        machine.write(script)
        assert machine.wait(timeout=DEADLINE_S) == "poweroff"
        assert machine.stats()["stdout_bytes"] == answer.due


def test_the_answer_count_fits_input_to_the_room():
    from nimbrava._answer import BuiltinAnswer
    answer = BuiltinAnswer()
    # "a", "b" cost 1 each, their CR 12; "uname" 5, its CR 65.
    rows = [(0, 0), (1, 1), (2, 2), (13, 2), (14, 3), (14 + 5 + 64, 8), (14 + 5 + 65, 9), (1000, 9)]
    assert [answer.fitting(b"ab\runame\r", room) for room, _ in rows] == [fits for _, fits in rows]
    assert answer.due == 81, "fitting changes nothing"
