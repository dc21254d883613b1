"""python -m nimbrava: boot a machine, copy standard input to its console and
its console to standard output until the guest powers off, as nimbrava-run
does with input from a pipe.  Bytes are passed on as they are, also from a
terminal (nimbrava-run is the tool for an interactive session).

Exit status: 0 the guest powered off, 1 the machine could not be created or
started (or the library not found), 2 usage error, 124 time limit, 128+N a
signal (SIGINT, SIGTERM, SIGHUP).
"""
import argparse
import json
import os
import re
import select
import signal
import sys
import time

from . import __version__, load_library
from .errors import NimbravaError, Timeout
from .machine import Machine

PROG = "python -m nimbrava"
EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_TIMED_OUT, EXIT_SIGNAL_BASE = 0, 1, 2, 124, 128
_ACTIVE_WAIT_S = 0.00025
_IDLE_WAIT_S = 0.005


class _Signalled(Exception):
    def __init__(self, number):
        super().__init__(number)
        self.number = number


def _whole_number(text):
    # Whole decimal numbers only, as nimbrava-run takes them: no sign, no spaces.
    if not re.fullmatch(r"[0-9]+", text):
        raise argparse.ArgumentTypeError(f"wants a whole number, not {text!r}")
    return int(text)


def _parser():
    p = argparse.ArgumentParser(prog=PROG, allow_abbrev=False,
                                description="Boot a small virtual machine and connect standard input and output "
                                            "to its serial console.")
    p.add_argument("--memory", type=_whole_number, default=64, metavar="MB", help="guest RAM in MiB (default 64)")
    p.add_argument("--kernel", metavar="PATH", help="Linux bzImage to boot (default: the built-in guest)")
    p.add_argument("--cmdline", metavar="TEXT", help="kernel command line")
    p.add_argument("--initrd", metavar="PATH", help="initial RAM disk")
    p.add_argument("--disk", metavar="PATH", help="disk backing file")
    p.add_argument("--platform", metavar="NAME", help="machine platform, passed on to the library")
    p.add_argument("--stats", action="store_true", help="print the statistics line on standard error at exit")
    p.add_argument("--timeout", type=_whole_number, default=0, metavar="SECONDS",
                   help="stop the machine and exit 124 after SECONDS (0: never)")
    p.add_argument("--library", metavar="PATH", help="the libnimbrava-vm file to use")
    p.add_argument("--version", action="store_true", help="print the versions and exit")
    return p


def _say(text):
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


def _follow(machine, timeout_s):
    """The console loop; returns the exit status."""
    deadline = time.monotonic() + timeout_s if timeout_s else None
    stdin = sys.stdin.fileno()
    stdout = sys.stdout.buffer
    input_open = True
    while True:
        powered_off = not machine.running
        output = machine.read()
        if output:
            stdout.write(output)
            stdout.flush()
        if powered_off:
            return EXIT_OK
        if deadline is not None and time.monotonic() >= deadline:
            _say("time limit reached")
            return EXIT_TIMED_OUT
        wait_s = _ACTIVE_WAIT_S if output else _IDLE_WAIT_S
        if not input_open:
            time.sleep(wait_s)
            continue
        ready, _, _ = select.select([stdin], [], [], wait_s)
        if not ready:
            continue
        try:
            chunk = os.read(stdin, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            input_open = False  # the output is still followed until the guest powers off
            continue
        try:
            machine.write(chunk, timeout=None if deadline is None else max(0.0, deadline - time.monotonic()))
        except Timeout:
            pass  # the time limit is reported above
        except NimbravaError:
            pass  # the guest powered off with input still queued


def _raise_signalled(number, _frame):
    raise _Signalled(number)


def main(argv=None):
    try:
        options = _parser().parse_args(argv)
    except SystemExit as e:
        return e.code
    try:
        if options.library is not None or options.version:
            lib = load_library(options.library)
        if options.version:
            print(f"nimbrava {__version__} (library {lib.vm_version().decode()})")
            return EXIT_OK
        machine = Machine(memory_mb=options.memory, kernel=options.kernel, cmdline=options.cmdline,
                          initrd=options.initrd, platform=options.platform, disk=options.disk)
    except (ValueError, TypeError) as e:
        _say(f"{e} (try --help)")
        return EXIT_USAGE
    except NimbravaError as e:
        _say(f"cannot create the machine: {e}")
        return EXIT_FAILED

    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, _raise_signalled)
    status = EXIT_FAILED
    try:
        try:
            machine.start()
        except NimbravaError as e:
            _say(f"cannot start the machine: {e}")
            return EXIT_FAILED
        try:
            status = _follow(machine, options.timeout)
        except KeyboardInterrupt:
            status = EXIT_SIGNAL_BASE + signal.SIGINT
        except _Signalled as e:
            status = EXIT_SIGNAL_BASE + e.number
        except BrokenPipeError as e:
            _say(f"cannot write the console output: {e.strerror}")
            status = EXIT_FAILED
        tail = machine.read()
        if tail and status != EXIT_FAILED:
            try:
                sys.stdout.buffer.write(tail)
                sys.stdout.buffer.flush()
            except BrokenPipeError:
                status = EXIT_FAILED
        if options.stats:
            print(json.dumps(machine.stats(), separators=(",", ":")), file=sys.stderr, flush=True)
        return status
    finally:
        machine.stop()


if __name__ == "__main__":
    sys.exit(main())
