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
