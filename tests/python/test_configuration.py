"""The configuration text Machine builds, and the values it refuses because
the text cannot carry them as given."""
import pathlib

import pytest

from nimbrava import Machine, NimbravaError
from support import BANNER, DEADLINE_S, PROMPT

# {keywords, exception, words the message holds, why}
REFUSED = [
    (dict(memory_mb=-1), ValueError, "memory_mb", "a negative size"),
    (dict(memory_mb=1 << 44), ValueError, "memory_mb", "a size whose bytes do not fit in 64 bits"),
    (dict(memory_mb="64"), TypeError, "memory_mb", "a size as text"),
    (dict(memory_mb=64.0), TypeError, "memory_mb", "a size that is no whole number"),
    (dict(memory_mb=True), TypeError, "memory_mb", "a truth value is no size"),
    (dict(kernel='bz"Image'), ValueError, "double quote", "a quote would end the path early"),
    (dict(cmdline='init="/bin/sh"'), ValueError, "double quote", "a quote would end the command line early"),
    (dict(initrd='in"itrd'), ValueError, "double quote", "a quote in the initrd path"),
    (dict(disk='di"sk'), ValueError, "double quote", "a quote in the disk path"),
    (dict(platform='p"c'), ValueError, "double quote", "a quote in the platform name"),
    (dict(kernel="/boot/a\0b"), ValueError, "NUL", "a NUL would end the whole text"),
    (dict(cmdline="quiet\0"), ValueError, "NUL", "a NUL in the command line"),
    (dict(kernel="k" * 512), ValueError, "511", "a path the library would cut short"),
    (dict(initrd="i" * 512), ValueError, "511", "an initrd path the library would cut short"),
    (dict(disk="d" * 512), ValueError, "511", "a disk path the library would cut short"),
    (dict(cmdline="c" * 2048), ValueError, "2047", "a command line the library would cut short"),
    (dict(cmdline="\u00e9" * 1024), ValueError, "2047", "the limit is in bytes: 1024 letters of 2 bytes"),
    (dict(kernel=42), TypeError, "kernel", "a number is no path"),
    (dict(cmdline=["quiet"]), TypeError, "cmdline", "a list is no command line"),
    (dict(disk_readonly=True), ValueError, "needs a disk", "read-only, with no disk"),
    (dict(disk="/d", disk_readonly=1), TypeError, "disk_readonly", "a number is no truth value"),
    (dict(jit=0), TypeError, "jit", "jit is a bool"),
]


@pytest.mark.parametrize("keywords, exception, words", [row[:3] for row in REFUSED], ids=[row[3] for row in REFUSED])
def test_values_the_text_cannot_carry_are_refused(make_machine, keywords, exception, words):
    with pytest.raises(exception) as refused:
        Machine(**keywords)
    assert words in str(refused.value)
    # Refused before the library saw it: the next machine is the first one.
    assert make_machine(start=False).vm_id == 1


# {keywords, the configuration text, why}
TEXTS = [
    (dict(), b'{"memory_mb":64}', "64 MiB, as nimbrava-run gives, not the library's 128"),
    (dict(memory_mb=0), b'{"memory_mb":0}', "0 is passed on (the library raises it to 16 MiB)"),
    # "minimal": on "pc" the library would refuse the missing initrd /i.
    (dict(kernel="/k", cmdline="console=ttyS0 quiet", initrd="/i", disk="/d", platform="minimal",
          backend="interpreter"),
     b'{"memory_mb":64,"kernel_path":"/k","initrd_path":"/i","cmdline":"console=ttyS0 quiet",'
     b'"disk_path":"/d","platform":"minimal","backend":"interpreter"}', "every key"),
    (dict(kernel=pathlib.Path("/boot/vmlinuz")), b'{"memory_mb":64,"kernel_path":"/boot/vmlinuz"}', "a path object"),
    (dict(kernel=b"/tmp/\xff"), b'{"memory_mb":64,"kernel_path":"/tmp/\xff"}', "a path's bytes are kept as they are"),
    (dict(cmdline="a\\b \u00e9"), b'{"memory_mb":64,"cmdline":"a\\b \xc3\xa9"}',
     "no escapes: a backslash is a backslash; text as UTF-8"),
    (dict(cmdline=""), b'{"memory_mb":64,"cmdline":""}', "an empty command line"),
    (dict(disk="/d", disk_readonly=True, platform="minimal"),
     b'{"memory_mb":64,"disk_path":"/d","platform":"minimal","disk_readonly":true}', "a read-only disk"),
    (dict(jit=False), b'{"memory_mb":64,"jit":false}', "the translator off"),
    (dict(jit=True), b'{"memory_mb":64}', "the translator on, as by default"),
]


@pytest.mark.parametrize("keywords, text", [row[:2] for row in TEXTS], ids=[row[2] for row in TEXTS])
def test_configuration_text(make_machine, keywords, text):
    assert make_machine(start=False, **keywords).config_text == text


# {keywords, why}: each just within what the text carries; the library
# takes it, and a kernel path that names no file gives the built-in guest.
LONGEST = [
    (dict(kernel="k" * 511), "a 511-byte kernel path"),
    (dict(cmdline="c" * 2047, initrd="i" * 511, disk="d" * 511), "the longest command line, initrd and disk paths"),
]


@pytest.mark.parametrize("keywords", [row[0] for row in LONGEST], ids=[row[1] for row in LONGEST])
def test_longest_values_are_taken(make_machine, keywords):
    machine = make_machine(**keywords)
    assert machine.expect(PROMPT, timeout=DEADLINE_S).string.startswith(BANNER)


@pytest.mark.parametrize("memory_mb", [16, 32, 64])
def test_memory_reaches_the_library(make_machine, memory_mb):
    assert make_machine(start=False, memory_mb=memory_mb).stats()["memory_mb"] == memory_mb


def test_a_size_no_host_has_fails_with_the_librarys_text(make_machine):
    # The largest size the text carries; no host can map it.
    with pytest.raises(NimbravaError) as failed:
        make_machine(memory_mb=(1 << 44) - 1)
    assert str(failed.value) == "Failed to allocate 17592186044415 MB guest RAM"


def test_a_disk_the_pc_platform_cannot_use_fails_the_creation_with_its_reason(make_machine, tmp_path):
    ragged = tmp_path / "ragged.img"
    ragged.write_bytes(b"\0" * 1000)
    with pytest.raises(NimbravaError) as refused:
        Machine(platform="pc", disk=ragged)
    assert str(ragged) + " is 1000 bytes, not a multiple of 512" in str(refused.value)
    good = tmp_path / "good.img"
    good.write_bytes(b"\0" * 4096)
    first = make_machine(start=False, platform="pc", disk=good)
    with pytest.raises(NimbravaError) as taken:
        Machine(platform="pc", disk=good, disk_readonly=True)
    assert "is in use by another machine" in str(taken.value)
    assert first.stats()["disk_read_bytes"] == 0
