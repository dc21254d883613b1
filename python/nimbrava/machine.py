"""One machine and its serial console."""
import ctypes
import json
import re
import threading
import time

try:
    import re._parser as _regex_parser
except ImportError:  # before Python 3.11
    import sre_parse as _regex_parser

from ._config import configuration_text
from ._library import library
from .errors import NimbravaError, Stopped, Timeout

VM_STATUS_STOPPED = 0
VM_STATUS_RUNNING = 1
_STATUS_WORDS = {0: "stopped", 1: "running", 2: "paused"}

# vm_start returns before its worker marks the machine running; start()
# waits this long for that, so that `running` right after it means what it
# says (a guest that powers off within this time costs the whole wait).
_START_GRACE_S = 2.0
# Polling: quick while bytes move, rarely once the console has been idle.
_POLL_MIN_S = 0.0002
_POLL_MAX_S = 0.005
_READ_CHUNK = 65536
# A match of varying length that reaches the end of the output so far might
# grow with the next bytes (r"Linux \S+" while "Linux nimbr" has arrived): it
# is taken once the console has been quiet this long, or has gone past it.
_SETTLE_S = 0.02


class _Poll:
    """Waits between looks at the machine, up to an optional deadline."""

    def __init__(self, timeout):
        self.deadline = None if timeout is None else time.monotonic() + timeout
        self.wait_s = _POLL_MIN_S

    def expired(self):
        return self.deadline is not None and time.monotonic() >= self.deadline

    def sleep(self, moved):
        self.wait_s = _POLL_MIN_S if moved else min(self.wait_s * 2, _POLL_MAX_S)
        if self.deadline is not None:
            time.sleep(max(0.0, min(self.wait_s, self.deadline - time.monotonic())))
        else:
            time.sleep(self.wait_s)


def _compile(pattern):
    """A bytes regular expression from a str, bytes or compiled pattern."""
    if isinstance(pattern, re.Pattern):
        if isinstance(pattern.pattern, bytes):
            return pattern
        return re.compile(pattern.pattern.encode("utf-8"), pattern.flags & ~re.UNICODE)
    if isinstance(pattern, str):
        return re.compile(pattern.encode("utf-8"))
    if isinstance(pattern, (bytes, bytearray)):
        return re.compile(bytes(pattern))
    raise TypeError(f"pattern must be str, bytes or a compiled pattern, not {type(pattern).__name__}")


def _can_grow(regex):
    """Whether matches of `regex` vary in length."""
    try:
        low, high = _regex_parser.parse(regex.pattern, regex.flags).getwidth()
    except Exception:
        return True
    return low != high


def _as_bytes(data):
    if isinstance(data, str):
        return data.encode("utf-8")
    if isinstance(data, (bytes, bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"data must be str or bytes, not {type(data).__name__}")


class Machine:
    """A machine of the library, created stopped.

    `with Machine() as m:` starts it and stops it at the end of the block,
    also when the block raises.  The console output is buffered here: read(),
    expect() and write() all take what the guest sent, and whatever a match
    leaves over stays for the next call.  The library drops output once 64 KiB
    wait unread, so keep reading while a guest talks at length.

    A process can create at most 32 machines in its lifetime (the library
    never destroys one); the 33rd Machine() raises NimbravaError.  The pytest
    plugin (nimbrava.pytest_plugin) runs each test that uses its fixtures in a
    process of its own.

    Threads: one thread per machine is the simple rule; write() and stats()
    are safe from several threads, but concurrent readers share one buffer.
    """

    def __init__(self, memory_mb=64, kernel=None, cmdline=None, initrd=None, platform=None, disk=None,
                 backend=None):
        self.config_text = configuration_text(memory_mb, kernel, cmdline, initrd, platform, disk, backend)
        self._lib = library()
        vm_id = self._lib.vm_create(self.config_text)
        if vm_id < 0:
            raise NimbravaError(self._last_error())
        self.vm_id = vm_id
        #: The bytes before the last match of expect(), and the match itself.
        self.before = b""
        self.after = b""
        self._buffer = bytearray()
        self._chunk = ctypes.create_string_buffer(_READ_CHUNK)
        self._read_lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._stats_lock = threading.Lock()

    def __repr__(self):
        return f"<nimbrava.Machine {self.vm_id} {self.status}>"

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False

    def _last_error(self):
        return self._lib.vm_last_error().decode("utf-8", "replace")

    # ---- Life cycle ---------------------------------------------------------

    def start(self):
        """Starts the machine (it resumes where it stopped); returns once the
        worker runs it.  Raises NimbravaError when the library refuses."""
        if self._lib.vm_start(self.vm_id) != 0:
            raise NimbravaError(self._last_error())
        deadline = time.monotonic() + _START_GRACE_S
        while self._lib.vm_status(self.vm_id) != VM_STATUS_RUNNING and time.monotonic() < deadline:
            time.sleep(_POLL_MIN_S)

    def stop(self):
        """Stops the machine and waits for its worker to end; everything is
        kept, output included.  Stopping a stopped machine does nothing."""
        if self._lib.vm_stop(self.vm_id) != 0:
            raise NimbravaError(self._last_error())

    @property
    def status(self):
        """"running" or "stopped"."""
        code = self._lib.vm_status(self.vm_id)
        if code not in _STATUS_WORDS:
            raise NimbravaError(f"vm_status({self.vm_id}) gave {code}")
        return _STATUS_WORDS[code]

    @property
    def running(self):
        return self._lib.vm_status(self.vm_id) == VM_STATUS_RUNNING

    def wait(self, timeout=None):
        """Waits until the machine has stopped by itself (the guest powered
        off), keeping its output buffered meanwhile.  Raises Timeout."""
        poll = _Poll(timeout)
        while self.running:
            if poll.expired():
                raise Timeout(f"the machine still runs after {timeout} s", self._buffer)
            poll.sleep(self._pull())
        self._pull()

    def stats(self):
        """The statistics line as a dict: vm_id, status, hypervisor,
        memory_mb, cpus, uptime_ms, cpu_usage_pct, stdin_bytes, stdout_bytes."""
        with self._stats_lock:
            text = self._lib.vm_get_stats_json(self.vm_id)
        return json.loads(text)

    # ---- Console ------------------------------------------------------------

    def _pull(self, blocking=True):
        """Moves all waiting console output into the buffer; returns how
        many bytes came."""
        if not self._read_lock.acquire(blocking):
            return 0  # another thread is reading right now
        try:
            moved = 0
            while True:
                n = self._lib.vm_read_stdout(self.vm_id, self._chunk, _READ_CHUNK)
                if n <= 0:
                    return moved
                self._buffer += ctypes.string_at(self._chunk, n)
                moved += n
        finally:
            self._read_lock.release()

    def _take(self, end):
        with self._read_lock:
            data = bytes(self._buffer[:end])
            del self._buffer[:end]
        return data

    def read(self, timeout=0):
        """What the console has sent and nothing has consumed yet; when that
        is nothing, waits up to `timeout` seconds (None: for ever) for some.
        Returns b"" when nothing came, or at once when the machine is not
        running."""
        poll = _Poll(timeout)
        while True:
            # Status first: once the worker has ended, all it sent is in the ring.
            stopped = not self.running
            moved = self._pull()
            if self._buffer or stopped or poll.expired():
                return self._take(len(self._buffer))
            poll.sleep(moved)

    def expect(self, pattern, timeout=5):
        r"""Waits until the console output matches `pattern` (a regular
        expression: str, bytes or compiled, matched over bytes) and returns the
        re.Match.  The output up to the end of the match is consumed
        (`before` holds what preceded the match); what follows stays buffered.
        A match of a pattern of varying length (r"\S+") that reaches the end of
        the output so far is taken once the console has been quiet for 20 ms
        or has sent more, so that it is not cut at a byte that happened to be
        the last one read.
        Raises Timeout after `timeout` seconds (None: never), and Stopped when
        the machine is not running and its output does not match."""
        regex = _compile(pattern)
        can_grow = _can_grow(regex)
        poll = _Poll(timeout)
        moved = 1
        while True:
            stopped = not self.running
            moved = self._pull() or moved
            if moved:
                with self._read_lock:
                    data = bytes(self._buffer)
                match = regex.search(data)
                if match and can_grow and match.end() == len(data) and not stopped:
                    match = self._settle(regex, match, poll)
                if match:
                    with self._read_lock:
                        del self._buffer[:match.end()]
                    self.before, self.after = match.string[:match.start()], match.group()
                    return match
            if stopped:
                raise Stopped(f"the machine stopped and its output holds no match for {regex.pattern!r}",
                              self._buffer)
            if poll.expired():
                raise Timeout(f"no match for {regex.pattern!r} within {timeout} s", self._buffer)
            poll.sleep(moved)
            moved = 0

    def _settle(self, regex, match, poll):
        """The match again once output has gone past its end, or once the
        console has been quiet for _SETTLE_S (or the deadline is near)."""
        quiet_since = time.monotonic()
        while match.end() == len(match.string) and time.monotonic() - quiet_since < _SETTLE_S:
            if poll.expired():
                break
            time.sleep(_POLL_MIN_S)
            stopped = not self.running
            if self._pull():
                quiet_since = time.monotonic()
                with self._read_lock:
                    data = bytes(self._buffer)
                match = regex.search(data) or match
            if stopped:
                break
        return match

    def write(self, data, timeout=None):
        """Sends all of `data` (bytes, or str as UTF-8) to the console,
        waiting while the 64 KiB input ring is full, and reading the output
        meanwhile so that the guest's echo is not dropped.  Returns the
        number of bytes.  Raises Timeout when `timeout` seconds pass first,
        and NimbravaError when the ring is full and the machine not running."""
        data = _as_bytes(data)
        if not data:
            return 0
        raw = (ctypes.c_char * len(data)).from_buffer_copy(data)
        poll = _Poll(timeout)
        done = 0
        with self._write_lock:
            while done < len(data):
                n = self._lib.vm_write_stdin(self.vm_id, ctypes.byref(raw, done), len(data) - done)
                if n < 0:
                    raise NimbravaError(f"vm_write_stdin({self.vm_id}) refused the input")
                done += n
                moved = self._pull(blocking=False)
                if done == len(data):
                    break
                if n == 0:
                    if not self.running:
                        raise NimbravaError(f"the console input ring is full and the machine is not running "
                                            f"({done} of {len(data)} bytes sent)")
                    if poll.expired():
                        raise Timeout(f"only {done} of {len(data)} bytes sent within {timeout} s", self._buffer)
                poll.sleep(n > 0 or moved > 0)
        return done

    def sendline(self, text=""):
        """Sends `text` and a carriage return, as a terminal sends the Enter key."""
        return self.write(_as_bytes(text) + b"\r")
