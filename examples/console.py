#!/usr/bin/env python3
"""Boot the built-in guest, ask it for uname, power it off: console.c in Python.

The library is the file named by NIMBRAVA_VM_LIBRARY, or else the one the
system loader finds (libnimbrava-vm.so.1).
"""
import ctypes
import ctypes.util
import os
import sys
import time

DEADLINE_S = 60.0  # generous: a nested or interpreted guest is slow
VM_STATUS_STOPPED = 0


def load_library():
    path = (os.environ.get("NIMBRAVA_VM_LIBRARY")
            or ctypes.util.find_library("nimbrava-vm")
            or "libnimbrava-vm.so.1")
    lib = ctypes.CDLL(path)
    signatures = {
        "vm_version": ([], ctypes.c_char_p),
        "vm_last_error": ([], ctypes.c_char_p),
        "vm_create": ([ctypes.c_char_p], ctypes.c_int),
        "vm_start": ([ctypes.c_int], ctypes.c_int),
        "vm_stop": ([ctypes.c_int], ctypes.c_int),
        "vm_status": ([ctypes.c_int], ctypes.c_int),
        "vm_write_stdin": ([ctypes.c_int, ctypes.c_void_p, ctypes.c_int], ctypes.c_int),
        "vm_read_stdout": ([ctypes.c_int, ctypes.c_void_p, ctypes.c_int], ctypes.c_int),
    }
    for name, (argtypes, restype) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype
    return lib


class Console:
    def __init__(self, lib, vm_id):
        self.lib = lib
        self.vm_id = vm_id
        self.buf = ctypes.create_string_buffer(4096)

    def read_until(self, suffix):
        """Console output up to and including `suffix`; None on time-out."""
        out = b""
        deadline = time.monotonic() + DEADLINE_S
        while not out.endswith(suffix):
            if time.monotonic() > deadline:
                return None
            n = self.lib.vm_read_stdout(self.vm_id, self.buf, len(self.buf))
            if n < 0:
                return None
            out += self.buf.raw[:n]
            if n == 0:
                time.sleep(0.001)
        return out

    def send(self, line):
        return self.lib.vm_write_stdin(self.vm_id, line, len(line)) == len(line)

    def wait_stopped(self):
        deadline = time.monotonic() + DEADLINE_S
        while self.lib.vm_status(self.vm_id) != VM_STATUS_STOPPED:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.001)
        return True


def fail(lib, vm_id, what):
    print("console.py: " + what, file=sys.stderr)
    lib.vm_stop(vm_id)
    return 1


def main():
    lib = load_library()
    vm_id = lib.vm_create(b'{"memory_mb":64}')
    if vm_id < 0:
        print("vm_create: " + lib.vm_last_error().decode(), file=sys.stderr)
        return 1
    if lib.vm_start(vm_id) != 0:
        print("vm_start: " + lib.vm_last_error().decode(), file=sys.stderr)
        return 1
    console = Console(lib, vm_id)

    banner = console.read_until(b"# ")
    if banner is None:
        return fail(lib, vm_id, "no prompt")
    sys.stdout.write(banner[:-2].decode(errors="replace"))

    # The guest echoes the line, then sends a line feed, the reply and a prompt.
    out = console.read_until(b"# ") if console.send(b"uname\r") else None
    if out is None or b"\n" not in out:
        return fail(lib, vm_id, "no uname reply")
    reply = out.split(b"\n", 1)[1].split(b"\r", 1)[0]
    print("uname: " + reply.decode(errors="replace"))

    if not console.send(b"exit\r"):
        return fail(lib, vm_id, "console input refused")
    if not console.wait_stopped():
        return fail(lib, vm_id, "the guest did not power off")
    print("powered off (library %s)" % lib.vm_version().decode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
