"""What the built-in guest says, and small waits, for the package's tests.

Every wait has a generous deadline (a nested KVM is slow); nothing sleeps for
a fixed time as a check.
"""
import os
import time

import nimbrava

BANNER = b"Linux version 6.8.0-nimbrava (gcc 16) #1 SMP PREEMPT\r\nnimbrava microvm online\r\n"
PROMPT = b"# "
UNAME_REPLY = b"Linux nimbrava-microvm 6.8.0-nimbrava #1 SMP PREEMPT x86_64\r\n"
DEADLINE_S = 30.0
# A wait that is meant to run out: the pattern never appears.
SHORT_WAIT_S = 0.2


def kvm_hidden():
    """The suite runs once as is and once with /dev/kvm hidden."""
    return os.environ.get("NIMBRAVA_TEST_KVM_HIDDEN") == "1"


def expected_hypervisor():
    if kvm_hidden():
        return "user"
    return "kvm" if nimbrava.hypervisor_available() else "user"


def wait_for_stdout_bytes(machine, count):
    """Waits until the guest has sent `count` bytes in all: they are then
    waiting in the output ring, whatever the speed of the backend."""
    deadline = time.monotonic() + DEADLINE_S
    while machine.stats()["stdout_bytes"] < count:
        assert time.monotonic() < deadline, f"the guest did not send {count} bytes within {DEADLINE_S} s"
        time.sleep(0.001)
