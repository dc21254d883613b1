"""The test kernel's busybox shell through Machine on the system interpreter,
as a Python user drives a real Linux guest: `make linux-test` builds the
kernel and the initramfs (NIMBRAVA_TEST_KERNEL, NIMBRAVA_TEST_INITRD) and
runs this file once they exist."""
import os
import re

import pytest

from nimbrava import Machine

KERNEL = os.environ.get("NIMBRAVA_TEST_KERNEL", "")
INITRD = os.environ.get("NIMBRAVA_TEST_INITRD", "")
PROMPT = "nimbrava-guest# "
BOOT_DEADLINE_S = 120
STEP_DEADLINE_S = 60

pytestmark = pytest.mark.skipif(not (os.path.isfile(KERNEL) and os.path.isfile(INITRD)),
                                reason="no test kernel and initramfs (make linux-test builds them)")


@pytest.fixture
def shell():
    machine = Machine(memory_mb=128, kernel=KERNEL, initrd=INITRD, platform="pc", backend="interpreter",
                      cmdline="console=ttyS0 reboot=t")
    machine.start()
    machine.expect(r"nimbrava-init: userspace is up", timeout=BOOT_DEADLINE_S)
    machine.expect(re.escape(PROMPT), timeout=STEP_DEADLINE_S)
    yield machine
    machine.stop()


def run(machine, command, reply):
    """Types `command` and returns the match of `reply`, a whole line of its
    output (never the echo), once the next prompt follows."""
    machine.sendline(command)
    machine.expect(r"\r?\n", timeout=STEP_DEADLINE_S)  # the end of the echoed line
    found = machine.expect(r"(?m)^" + reply + r"\r?$", timeout=STEP_DEADLINE_S)
    machine.expect(re.escape(PROMPT), timeout=STEP_DEADLINE_S)
    return found


def test_the_shell_answers_and_reboot_ends_the_machine(shell):
    assert shell.stats()["hypervisor"] == "user"
    release = run(shell, "uname -r", r"(6\.1\.\S+)").group(1).decode()
    assert release.startswith("6.1.")
    serial = run(shell, "cat /proc/interrupts", r"\s*4:\s+(\d+)\s.*ttyS0")
    assert int(serial.group(1)) > 0, "the serial port's interrupts are counted"
    assert int(run(shell, "ls /bin | wc -l", r"\s*(\d+)\s*").group(1)) > 100, "busybox's links in /bin"
    payload = "".join("0123456789abcdefghijklmnopqrstuvwxyz"[i % 36] for i in range(200))
    run(shell, "echo " + payload, re.escape(payload))
    shell.sendline("reboot -f")
    shell.wait(timeout=STEP_DEADLINE_S)
    assert not shell.running
