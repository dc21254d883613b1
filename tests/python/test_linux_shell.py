"""The test kernel's busybox shell through Machine on the system interpreter,
as a Python user drives a real Linux guest: `make linux-test` builds the
kernel and the initramfs (NIMBRAVA_TEST_KERNEL, NIMBRAVA_TEST_INITRD) and
runs this file once they exist, with the plugin's `linux` fixture set to
the same files (NIMBRAVA_KERNEL, NIMBRAVA_INITRD, NIMBRAVA_BACKEND...)."""
import os
import re
import shutil
import subprocess

import pytest

from nimbrava import Machine, Timeout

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


@pytest.mark.skipif(shutil.which("mke2fs") is None or shutil.which("debugfs") is None,
                    reason="no mke2fs or debugfs (e2fsprogs)")
def test_an_ext2_disk_made_on_the_host_mounts_in_the_guest_and_keeps_its_writes(tmp_path):
    files = tmp_path / "files"
    files.mkdir()
    (files / "greeting").write_bytes(b"hello from the host\n")
    image = tmp_path / "disk.img"
    subprocess.run(["mke2fs", "-q", "-t", "ext2", "-d", str(files), str(image), "8M"], check=True)
    machine = Machine(memory_mb=128, kernel=KERNEL, initrd=INITRD, platform="pc", backend="interpreter",
                      cmdline="console=ttyS0 reboot=t", disk=image)
    machine.start()
    try:
        machine.expect(r"nimbrava-init: userspace is up", timeout=BOOT_DEADLINE_S)
        machine.expect(re.escape(PROMPT), timeout=STEP_DEADLINE_S)
        assert run(machine, "cat /sys/block/vda/size", r"(\d+)").group(1) == b"16384"
        run(machine, "mkdir /mnt && mount -t ext2 /dev/vda /mnt && echo mounted", "mounted")
        run(machine, "cat /mnt/greeting", "hello from the host")
        run(machine, "echo written by the guest > /mnt/reply && umount /mnt && sync && echo done", "done")
        machine.sendline("reboot -f")
        machine.wait(timeout=STEP_DEADLINE_S)
        stats = machine.stats()
        assert stats["disk_read_bytes"] > 0 and stats["disk_write_bytes"] > 0
    finally:
        machine.stop()
    reply = subprocess.run(["debugfs", "-R", "cat /reply", str(image)], check=True, capture_output=True)
    assert reply.stdout == b"written by the guest\n"
    fsck = subprocess.run(["e2fsck", "-fn", str(image)], capture_output=True)
    assert fsck.returncode == 0, fsck.stdout.decode() + fsck.stderr.decode()


# {command, exit status, output, why}, run one after the other on one shell.
RUN_ROWS = [
    ("true", 0, b"", "success and no output"),
    ("false", 1, b"", "a failing status"),
    ("(exit 3)", 3, b"", "exit in a subshell"),
    ("echo 'nimbrava-guest# '; echo :nbv-b- :nbv-e-x: 0", 0, b"nimbrava-guest# \n:nbv-b- :nbv-e-x: 0\n",
     "output that holds the prompt and the markers' beginnings"),
    ("printf 'no line end'", 0, b"no line end", "output without a last line feed"),
    ("echo out; echo err >&2; false", 1, b"out\nerr\n", "standard error comes on the same console"),
]


def test_run_gives_each_command_its_status_and_its_own_output(linux):
    for command, returncode, stdout, why in RUN_ROWS:
        result = linux.run(command, timeout=STEP_DEADLINE_S)
        assert (result.returncode, result.stdout) == (returncode, stdout), why
        assert result.args == command
    # 100 KB in one go: every byte, the terminal's CR LF turned back into LF.
    big = linux.run("head -c 102400 /dev/zero | tr '\\0' x; echo", timeout=STEP_DEADLINE_S)
    assert (big.returncode, big.stdout) == (0, b"x" * 102400 + b"\n")
    # A command that never ends runs out of time and is ended with Ctrl-C,
    # so the same shell takes the next command.
    with pytest.raises(Timeout, match="did not finish"):
        linux.run("sleep 100000", timeout=2)
    assert linux.run("echo after the timeout", timeout=STEP_DEADLINE_S).stdout == b"after the timeout\n"


@pytest.mark.parametrize("command, reason", [("reboot -f", "reset"), ("poweroff -f", "halted")])
def test_the_kernels_own_ends_have_their_reason(linux, command, reason):
    # reboot=t makes reboot a triple fault; without ACPI, poweroff halts.
    linux.sendline(command)
    assert linux.wait(timeout=STEP_DEADLINE_S) == reason
    assert linux.exit_reason == reason


def broken_kernel(tmp_path, how):
    """The test kernel cut short (the decompressor's own code is gone: the
    jump into it meets zeros and faults with no IDT) or with its compressed
    payload zeroed in part (the decompressor says so and halts)."""
    image = bytearray(open(KERNEL, "rb").read())
    if how == "truncated":
        image = image[:600000]
    else:
        setup = (image[0x1F1] + 1) * 512
        payload = setup + int.from_bytes(image[0x248:0x24C], "little")
        image[payload + 4096:payload + 4096 + 65536] = bytes(65536)
    path = tmp_path / f"{how}-bzImage"
    path.write_bytes(bytes(image))
    return str(path)


@pytest.mark.parametrize("how, reason", [("truncated", "reset"), ("corrupted", "halted")])
@pytest.mark.parametrize("backend", ["interpreter", "kvm"])
def test_a_broken_kernel_ends_with_its_reason(make_machine, tmp_path, how, reason, backend):
    import nimbrava
    if backend == "kvm" and not nimbrava.hypervisor_available():
        pytest.skip("no usable /dev/kvm here")
    machine = make_machine(memory_mb=128, kernel=broken_kernel(tmp_path, how), platform="pc", backend=backend,
                           cmdline="console=ttyS0 earlyprintk=serial,ttyS0,115200")
    assert machine.wait(timeout=BOOT_DEADLINE_S) == reason
    if how == "corrupted":
        assert b"-- System halted" in machine.read()
