"""python -m nimbrava: boot a machine, copy standard input to its console and
its console to standard output until the guest powers off.  It is
nimbrava-run with piped input: the same options (with --disk and --library
besides), checks, messages, exit statuses and output guarantees.  Bytes are
passed on as they are, also from a terminal (nimbrava-run is the tool for an
interactive session).

Exit status: 0 the guest powered off, 1 the machine could not be created or
started (or the library not found), 2 usage error, 124 time limit, 128+N
signal N.
"""
import os
import sys

from . import __version__, load_library
from ._library import library
from ._answer import BuiltinAnswer
from ._console import EXIT_FAILED, EXIT_OK, Console, write_message
from ._options import USAGE, UsageError, parse
from ._signals import SignalWatch
from .errors import NimbravaError
from .machine import Machine

PROG = "python -m nimbrava"
EXIT_USAGE = 2


def _say(text):
    write_message(f"{PROG}: {text}")


def _fill_closed_standard_descriptors():
    """A descriptor 0, 1 or 2 closed at the start would be the next one
    opened, by the library too (under KVM, /dev/kvm), and the console would
    read or write that file.  Each closed one gets /dev/null, as daemons do.
    Returns the set of closed ones; raises OSError when one stays closed."""
    closed = set()
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            continue
        except OSError:
            pass
        # The lower descriptors are open by now: open takes this one.
        null_fd = os.open(os.devnull, os.O_RDONLY if fd == 0 else os.O_WRONLY)
        if null_fd != fd:
            os.close(null_fd)
            raise OSError(f"descriptor {fd} is closed and /dev/null cannot fill it")
        closed.add(fd)
    return closed


def _start_apart(machine):
    """Starts the machine's worker on half of the CPUs this process may use
    and keeps the other half for the console (as nimbrava-run does), so that
    a guest's burst never keeps the console off its CPU."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        machine.start()
        return
    half = len(allowed) // 2
    try:
        os.sched_setaffinity(0, allowed[:half])
    except OSError:
        machine.start()
        return
    try:
        machine.start()
    finally:
        os.sched_setaffinity(0, allowed[half:])


def _create(options):
    if options.value("--library") is not None:
        load_library(options.value("--library"))
    text = options.config_text()
    if text is not None:
        return Machine._from_configuration_text(text)
    return Machine(**options.machine_keywords())


def _run(options):
    try:
        machine = _create(options)
    except (ValueError, TypeError) as e:
        _say(f"{e} (try --help)")
        return EXIT_USAGE
    except NimbravaError as e:
        _say(f"cannot create the machine: {e}")
        return EXIT_FAILED
    # Handlers after the creation, which installs the library's own.
    signals = SignalWatch()
    try:
        try:
            _start_apart(machine)
        except NimbravaError as e:
            _say(f"cannot start the machine: {e}")
            return EXIT_FAILED
        console = Console(machine, f"{PROG}: ", signals, options.timeout_s)
        if options.runs_builtin_guest():
            console.answer = BuiltinAnswer()
        status = EXIT_FAILED
        try:
            status = console.run()
        finally:
            # Also after a fault of this program's own: the machine stopped,
            # the output's mode given back.
            console.finish(status, options.stats)
        return status
    finally:
        machine.stop()
        signals.close()


def main(argv=None):
    try:
        closed = _fill_closed_standard_descriptors()
    except OSError as e:
        _say(f"cannot write the console output: {e}")
        return EXIT_FAILED
    if 1 in closed:
        _say("cannot write the console output: standard output is closed")
        return EXIT_FAILED
    try:
        options = parse(sys.argv[1:] if argv is None else argv)
    except UsageError as e:
        _say(str(e))
        return EXIT_USAGE
    if options.action == "help":
        os.write(1, USAGE.encode())
        return EXIT_OK
    if options.action == "version":
        try:
            path = options.value("--library")
            lib = load_library(path) if path is not None else library()
        except NimbravaError as e:
            _say(f"cannot create the machine: {e}")
            return EXIT_FAILED
        os.write(1, f"nimbrava {__version__} (library {lib.vm_version().decode()})\n".encode())
        return EXIT_OK
    return _run(options)


if __name__ == "__main__":
    sys.exit(main())
