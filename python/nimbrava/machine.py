"""One machine and its serial console."""
import asyncio
import ctypes
import functools
import json
import os
import re
import secrets
import select
import subprocess
import threading
import time
import unicodedata
import warnings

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
# says (a run that has ended meanwhile is not waited for).
_START_GRACE_S = 2.0
# Only when the library can give no event descriptor (no descriptor left):
# the look that stands in for its wake-ups.
_FALLBACK_LOOK_S = 0.005
_READ_CHUNK = 65536
# A match of varying length that reaches the end of the output so far might
# grow with the next bytes (r"Linux \S+" while "Linux nimbr" has arrived): it
# is taken once the console has been quiet this long, or has gone past it.
_SETTLE_S = 0.02
# A terminal's cursor-position query (ESC [ 6 n), which busybox's line
# editor sends at every prompt, and the escape sequences that move no
# visible column.
_CURSOR_QUERY = re.compile(rb"\x1b\[6n")
_CONTROL_SEQUENCE = re.compile(rb"\x1b\[[0-9;?]*[ -/]*[@-~]")
_LINE_KEPT = 512
# Machine.run's markers.  Typed, their halves are apart ("printf ... :nbv-b-
# TOKEN:"), so the echo of the line never holds them; printed, they carry a
# token of this call alone, so no output of the command can fake them.
_RUN_BEGIN = b":nbv-b-"
_RUN_END = b":nbv-e-"
_RUN_LINE_MAX = 1000  # busybox's line editor keeps 1024 bytes of a line
# A shell that never asks where the cursor is counts as at its prompt once
# the console has been quiet this long after a line that ends as prompts do.
_PROMPT_QUIET_S = 1.0
_PROMPT_ENDS = (b"# ", b"$ ", b"> ")
_CONTROL_KEYS = {"@": 0, "[": 27, "\\": 28, "]": 29, "^": 30, "_": 31, "?": 127}


class _Deadline:
    """An optional deadline (timeout None: none)."""

    def __init__(self, timeout):
        self.at = None if timeout is None else time.monotonic() + timeout

    def expired(self):
        return self.at is not None and time.monotonic() >= self.at

    def remaining(self):
        """Seconds left, or None without a deadline."""
        return None if self.at is None else max(0.0, self.at - time.monotonic())


def _shorter(a, b):
    """The shorter of two waits, either of which may be None (for ever)."""
    if a is None:
        return b
    return a if b is None else min(a, b)


def _compile(pattern):
    """A bytes regular expression from a str, bytes or compiled pattern."""
    if isinstance(pattern, re.Pattern):
        if isinstance(pattern.pattern, bytes):
            return pattern
        return _from_text(pattern.pattern, pattern.flags)
    if isinstance(pattern, str):
        return _from_text(pattern, 0)
    if isinstance(pattern, (bytes, bytearray)):
        return re.compile(bytes(pattern))
    raise TypeError(f"pattern must be str, bytes or a compiled pattern, not {type(pattern).__name__}")


_OCTAL = "01234567"
_HEX = "0123456789abcdefABCDEF"


def _utf8_group(code):
    """A character as the group of its UTF-8 bytes: one unit, as a
    quantifier or an alternation takes it over text."""
    return "(?:" + "".join(f"\\x{byte:02x}" for byte in chr(code).encode("utf-8", "surrogatepass")) + ")"


def _escape_at(text, i):
    """The escape at text[i] (a backslash): its end, and the code of the
    character it names when it names one by number (\\xe9, \\u00e9,
    \\N{...}, octal) or escapes one beyond ASCII; None for every other
    escape (classes, anchors, back-references, escaped ASCII), which means
    the same over bytes."""
    kind = text[i + 1:i + 2]
    digits = {"x": 2, "u": 4, "U": 8}.get(kind)
    if digits is not None:
        number = text[i + 2:i + 2 + digits]
        if len(number) == digits and all(ch in _HEX for ch in number):
            return i + 2 + digits, int(number, 16)
        return i + 2, None
    if kind == "N" and text[i + 2:i + 3] == "{":
        close = text.find("}", i + 3)
        if close > 0:
            try:
                return close + 1, ord(unicodedata.lookup(text[i + 3:close]))
            except KeyError:
                pass
        return i + 2, None
    if kind == "0":
        end = i + 2
        while end < min(i + 4, len(text)) and text[end] in _OCTAL:
            end += 1
        return end, int(text[i + 1:end], 8)
    if kind and kind in _OCTAL and len(text[i + 1:i + 4]) == 3 and all(ch in _OCTAL for ch in text[i + 1:i + 4]):
        return i + 4, int(text[i + 1:i + 4], 8)
    if kind and ord(kind) > 0x7F:
        return i + 2, ord(kind)
    return i + 1 + len(kind), None


def _class_end(text, i):
    """The end of the character class that opens at text[i]."""
    j = i + 1
    if text[j:j + 1] == "^":
        j += 1
    if text[j:j + 1] == "]":
        j += 1
    while j < len(text):
        if text[j] == "\\":
            j += 2
        elif text[j] == "]":
            return j + 1
        else:
            j += 1
    return len(text)


def _names_beyond_ascii(text, start, end):
    """Whether text[start:end] holds a character beyond ASCII, plainly or
    by an escape."""
    i = start
    while i < end:
        if text[i] == "\\":
            i, code = _escape_at(text, i)
            if code is not None and code > 0x7F:
                return True
        elif ord(text[i]) > 0x7F:
            return True
        else:
            i += 1
    return False


def _utf8_source(text):
    """The source of a bytes pattern that means over UTF-8 bytes what `text`
    means over text, and whether it holds a character beyond ASCII.  Raises
    ValueError where no such source is written here: such a character in a
    character class (which matches a single byte) or in a group name."""
    out = []
    beyond = False
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "\\":
            end, code = _escape_at(text, i)
            if code is None:
                out.append(text[i:end])
            elif code > 0x7F:
                out.append(_utf8_group(code))
                beyond = True
            else:
                out.append(f"\\x{code:02x}")
            i = end
        elif ch == "[":
            end = _class_end(text, i)
            if _names_beyond_ascii(text, i, end):
                raise ValueError("a character class matches one byte and cannot hold a character beyond ASCII "
                                 "(an alternation can: (?:é|è))")
            out.append(text[i:end])
            i = end
        elif text.startswith("(?#", i):
            close = text.find(")", i)
            end = len(text) if close < 0 else close + 1
            out.append(text[i:end])  # a comment: its bytes mean nothing
            i = end
        elif text.startswith(("(?P<", "(?P=", "(?("), i):
            close = text.find(">" if text.startswith("(?P<", i) else ")", i)
            end = len(text) if close < 0 else close + 1
            if _names_beyond_ascii(text, i, end):
                raise ValueError("a group name with a character beyond ASCII has no bytes form")
            out.append(text[i:end])
            i = end
        elif ord(ch) > 0x7F:
            out.append(_utf8_group(ord(ch)))
            beyond = True
            i += 1
        else:
            out.append(ch)
            i += 1
    return "".join(out), beyond


def _ignores_case(tree):
    """Whether IGNORECASE holds anywhere in a parsed pattern."""
    state = getattr(tree, "state", None) or getattr(tree, "pattern", None)
    if getattr(state, "flags", 0) & re.IGNORECASE:
        return True

    def walk(node):
        if isinstance(node, _regex_parser.SubPattern):
            for op, av in node.data:
                if op == _regex_parser.SUBPATTERN and av[1] & re.IGNORECASE:
                    return True
                if walk(av):
                    return True
        elif isinstance(node, (list, tuple)):
            return any(walk(item) for item in node)
        return False

    return walk(tree)


@functools.lru_cache(maxsize=256)
def _from_text(text, flags):
    """The bytes pattern for a str one.  The console sends bytes, and a str
    pattern is matched over them as UTF-8: a character beyond ASCII stands
    for its bytes as one unit ('é+' is one or more é, '\\xe9' is é too).
    Where that cannot be done faithfully, ValueError says why, rather than
    a match of something else."""
    tree = _regex_parser.parse(text, flags)  # a str pattern's own errors, as re gives them
    try:
        source, beyond = _utf8_source(text)
        if beyond and _ignores_case(tree):
            raise ValueError("IGNORECASE does not fold characters beyond ASCII over bytes")
    except ValueError as e:
        raise ValueError(f"the str pattern {text!r} is matched over the console's bytes as UTF-8, where {e}; "
                         f"give a bytes pattern instead") from None
    return re.compile(source.encode("utf-8", "surrogatepass"), flags & ~re.UNICODE)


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

    A machine belongs to the process that created it: from a forked child
    every call raises NimbravaError.  A started machine that is dropped (no
    reference left) is stopped by its finaliser, with a ResourceWarning.

    Threads: one thread per machine is the simple rule; write() and stats()
    are safe from several threads, but concurrent readers share one buffer.

    As pexpect's spawn, a Machine keeps `before` (what preceded the last
    match of expect), `after` (the matched bytes) and `match` (the re.Match),
    and writes the console's bytes to `logfile_read` as they are read, what
    it sends to `logfile_send`, and both to `logfile` (any object with a
    write method for bytes, such as sys.stdout.buffer; None: nothing).

    answer_cursor_query=True (the default) answers the cursor-position query
    ESC [ 6 n of a guest's line editor as a terminal does, with the column
    the output left the cursor in.  busybox's shell sends it at every prompt;
    left unanswered, it waits 20 ms after each Enter and takes the first
    bytes typed ahead of the prompt for the answer, so they are lost.  A
    Machine stands where the terminal would, so it answers by default; the
    answer is console input the guest did not otherwise get, so False turns
    it off for a guest that should see nothing but what the test sends.
    """

    def __init__(self, memory_mb=64, kernel=None, cmdline=None, initrd=None, platform=None, disk=None,
                 backend=None, disk_readonly=False, jit=True, answer_cursor_query=True):
        """`disk` (platform "pc"): a file of whole 512-byte sectors that the
        guest sees as a virtio block device (/dev/vda under Linux), opened
        when the machine is created; `disk_readonly` opens it read-only and
        tells the guest so.  `jit=False` keeps the system interpreter from
        translating guest code to host code."""
        self._create(configuration_text(memory_mb, kernel, cmdline, initrd, platform, disk, backend, disk_readonly,
                                        jit))
        self.answer_cursor_query = answer_cursor_query

    @classmethod
    def _from_configuration_text(cls, text):
        """A machine created from a configuration text (bytes) as it is, as
        nimbrava-run's --config passes it."""
        machine = cls.__new__(cls)
        machine._create(text)
        return machine

    def _create(self, config_text):
        self.config_text = config_text
        self._lib = library()
        vm_id = self._lib.vm_create(self.config_text)
        if vm_id < 0:
            raise NimbravaError(self._last_error())
        self.vm_id = vm_id
        # The worker thread and the KVM run area are this process's: a
        # forked child has a copy of the record but no worker, and its calls
        # would join a thread it does not have or stop the parent's vCPU.
        self._pid = os.getpid()
        #: The bytes before the last match of expect(), the matched bytes and
        #: the re.Match (after a Timeout or Stopped entry of an expect list:
        #: everything read, that class, and None).
        self.before = b""
        self.after = b""
        self.match = None
        self.logfile = None
        self.logfile_read = None
        self.logfile_send = None
        self.answer_cursor_query = True
        self._buffer = bytearray()
        self._chunk = ctypes.create_string_buffer(_READ_CHUNK)
        self._read_lock = threading.Lock()
        # Reentrant: a pull inside write() sends the cursor answer.
        self._write_lock = threading.RLock()
        self._stats_lock = threading.Lock()
        # The output's current line, for the cursor's column; queries that
        # wait for an answer; run() answers them also when the option is off.
        self._line = b""
        self._answers = []
        self._unanswered = []
        self._answering_for_run = False
        # Cursor queries seen, and how many of them run() has typed after:
        # a new one means the line editor waits at a fresh prompt.
        self._queries = 0
        self._queries_taken = 0
        # Waiting on the machine's event descriptor (vm_event_fd): one thread
        # at a time sleeps on it and takes its count; each take is a new
        # generation, which the other threads wait for on the condition.
        self._event_fd = None
        self._events = threading.Condition()
        self._events_generation = 0
        self._events_polled = False

    def __repr__(self):
        if os.getpid() != self._pid:
            return f"<nimbrava.Machine {self.vm_id} of process {self._pid}>"
        return f"<nimbrava.Machine {self.vm_id} {self.status}>"

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc_info):
        self.stop()
        return False

    def __del__(self):
        # As a dropped pexpect child is ended: a started machine nothing
        # refers to any more would run, and cost CPU, for the rest of the
        # process.  Another process's copy is left alone.
        lib, vm_id = getattr(self, "_lib", None), getattr(self, "vm_id", None)
        if lib is None or vm_id is None or getattr(self, "_pid", None) != os.getpid():
            return
        try:
            if lib.vm_status(vm_id) != VM_STATUS_RUNNING:
                return
            lib.vm_stop(vm_id)
            warnings.warn(f"machine {vm_id} was still running when it was dropped; it is stopped now",
                          ResourceWarning, source=self)
        except Exception:
            pass  # at interpreter exit, what the warning needs may be gone

    def _check_process(self):
        if os.getpid() != self._pid:
            raise NimbravaError(f"machine {self.vm_id} belongs to process {self._pid}, which created it; process "
                                f"{os.getpid()} (a fork of it?) cannot use it: create machines in the process "
                                f"that uses them")

    def _last_error(self):
        return self._lib.vm_last_error().decode("utf-8", "replace")

    # ---- Waiting ------------------------------------------------------------

    def fileno(self):
        """The machine's event descriptor (vm_event_fd): readable when output
        arrives, the input ring has room again, or the status changes, for
        selectors, select and asyncio's loop.add_reader.  It is the
        library's: never close it.  A caller that waits on it itself reads
        its 8 bytes, then calls read() (the order that loses no wake-up),
        and lets no other thread wait on this machine meanwhile."""
        self._check_process()
        if self._event_fd is None:
            fd = self._lib.vm_event_fd(self.vm_id)
            if fd < 0:
                raise NimbravaError(f"vm_event_fd({self.vm_id}) gave no descriptor (none left in this process?)")
            self._event_fd = fd
        return self._event_fd

    def _event_descriptor(self):
        try:
            return self.fileno()
        except NimbravaError:
            return None

    def _take_events(self):
        """Takes the descriptor's count, so that it is readable again only
        for what comes after."""
        try:
            os.read(self._event_fd, 8)
        except (BlockingIOError, InterruptedError):
            pass

    def _events_seen(self):
        """A token to take before looking at the machine: a wait with it
        returns at once if the descriptor signalled since."""
        with self._events:
            return self._events_generation

    def _wait_events(self, seen, timeout):
        """Sleeps until the machine signals anything after `seen` was taken,
        or `timeout` seconds pass (None: no limit)."""
        fd = self._event_descriptor()
        if fd is None:
            time.sleep(_shorter(timeout, _FALLBACK_LOOK_S))
            return
        with self._events:
            if self._events_generation != seen:
                return
            if self._events_polled:
                self._events.wait_for(lambda: self._events_generation != seen, timeout)
                return
            self._events_polled = True
        try:
            try:
                select.select([fd], [], [], timeout)
            except InterruptedError:
                pass
            self._take_events()
        finally:
            with self._events:
                self._events_polled = False
                self._events_generation += 1
                self._events.notify_all()

    async def _wait_events_async(self, seen, timeout):
        """_wait_events for asyncio: the running loop watches the descriptor."""
        fd = self._event_descriptor()
        if fd is None:
            await asyncio.sleep(_shorter(timeout, _FALLBACK_LOOK_S))
            return
        if self._events_seen() != seen:
            return
        loop = asyncio.get_running_loop()
        ready = loop.create_future()
        loop.add_reader(fd, lambda: ready.done() or ready.set_result(None))
        try:
            await asyncio.wait_for(ready, timeout)
        except asyncio.TimeoutError:
            pass
        finally:
            loop.remove_reader(fd)
        self._take_events()
        with self._events:
            self._events_generation += 1
            self._events.notify_all()

    # ---- Life cycle ---------------------------------------------------------

    def start(self):
        """Starts the machine (it resumes where it stopped); returns once the
        worker runs it.  Raises NimbravaError when the library refuses."""
        self._check_process()
        self._event_descriptor()  # before the start, so that it signals the worker's
        if self._lib.vm_start(self.vm_id) != 0:
            raise NimbravaError(self._last_error())
        deadline = _Deadline(_START_GRACE_S)
        while not deadline.expired():
            seen = self._events_seen()
            if self._lib.vm_status(self.vm_id) == VM_STATUS_RUNNING:
                return
            # A run that has already ended (vm_start made the reason
            # "running") is not waited for.
            if self.exit_reason != "running":
                return
            self._wait_events(seen, deadline.remaining())

    def stop(self):
        """Stops the machine and waits for its worker to end; everything is
        kept, output included.  Stopping a stopped machine does nothing."""
        self._check_process()
        if self._lib.vm_stop(self.vm_id) != 0:
            raise NimbravaError(self._last_error())

    @property
    def status(self):
        """"running" or "stopped"."""
        self._check_process()
        code = self._lib.vm_status(self.vm_id)
        if code not in _STATUS_WORDS:
            raise NimbravaError(f"vm_status({self.vm_id}) gave {code}")
        return _STATUS_WORDS[code]

    @property
    def running(self):
        self._check_process()
        return self._lib.vm_status(self.vm_id) == VM_STATUS_RUNNING

    def isalive(self):
        """True while the machine runs (pexpect's name for `running`)."""
        return self.running

    def close(self):
        """Stops the machine, as pexpect's close() ends its child.  The
        library never destroys a machine: start() would resume it."""
        self.stop()

    @property
    def exit_reason(self):
        """Why the last run ended: "running" while it runs (and before the
        first start), "stopped" (stop()), "poweroff", "reset" (a triple
        fault, a keyboard-controller or KVM reset), "halted" (a PC guest in
        hlt with interrupts off), "internal_error" (KVM could not run it:
        exit_error says why) or "left_ram" (the default platform's
        interpreter ran outside guest RAM)."""
        return self.stats()["exit_reason"]

    @property
    def exit_error(self):
        """The library's words for an "internal_error" end, else ""."""
        self._check_process()
        return self._lib.vm_exit_error(self.vm_id).decode("utf-8", "replace")

    def wait(self, timeout=None):
        """Waits until the machine has stopped by itself (the guest powered
        off, reset, halted...), keeping its output buffered meanwhile, and
        returns its exit_reason.  Raises Timeout."""
        self._check_process()
        deadline = _Deadline(timeout)
        while True:
            seen = self._events_seen()
            if not self.running:
                break
            self._pull()
            if deadline.expired():
                raise Timeout(f"the machine still runs after {timeout} s", self._buffer)
            self._wait_events(seen, deadline.remaining())
        self._pull()
        return self.exit_reason

    def stats(self):
        """The statistics line as a dict: vm_id, status, hypervisor,
        memory_mb, cpus, uptime_ms, cpu_usage_pct, stdin_bytes, stdout_bytes,
        disk_read_bytes, disk_write_bytes, exit_reason."""
        return json.loads(self._stats_text())

    def _stats_text(self):
        self._check_process()
        with self._stats_lock:
            return self._lib.vm_get_stats_json(self.vm_id).decode()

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
                    break
                data = ctypes.string_at(self._chunk, n)
                self._buffer += data
                moved += n
                self._log(data, self.logfile_read)
                self._follow_cursor(data)
        finally:
            self._read_lock.release()
        if self._answers:
            self._send_answers()
        return moved

    def _log(self, data, specific):
        for log in (specific, self.logfile):
            if log is not None:
                log.write(data)
                log.flush()

    def _follow_cursor(self, data):
        """Follows the column the output leaves the cursor in and notes each
        cursor-position query with the answer a terminal would give."""
        if b"\x1b" not in data and b"\x1b" not in self._line[-3:]:
            # No query can be in these bytes: only the current line moves
            # (cheap scans, as a guest that talks fast sends a lot).
            cut = max(data.rfind(b"\r"), data.rfind(b"\n"))
            self._line = data[cut + 1:][-_LINE_KEPT:] if cut >= 0 else (self._line + data[-_LINE_KEPT:])[-_LINE_KEPT:]
            return
        text = self._line + data
        for query in _CURSOR_QUERY.finditer(text, max(0, len(self._line) - 3)):
            if query.end() <= len(self._line):
                continue  # seen with the previous bytes
            start = max(text.rfind(b"\r", 0, query.start()), text.rfind(b"\n", 0, query.start())) + 1
            column = len(_CONTROL_SEQUENCE.sub(b"", text[start:query.start()])) + 1
            answer = b"\x1b[1;%dR" % column
            self._queries += 1
            if self.answer_cursor_query or self._answering_for_run:
                self._answers.append(answer)
            else:
                self._unanswered.append(answer)
        line_start = max(text.rfind(b"\r"), text.rfind(b"\n")) + 1
        self._line = text[line_start:][-_LINE_KEPT:]

    def _send_answers(self):
        with self._write_lock:
            while self._answers:
                answer = self._answers[0]
                n = self._lib.vm_write_stdin(self.vm_id, answer, len(answer))
                if n <= 0:
                    return  # a full input ring: the next pull tries again
                self._answers[0] = answer[n:]
                if not self._answers[0]:
                    self._answers.pop(0)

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
        self._check_process()
        deadline = _Deadline(timeout)
        while True:
            seen = self._events_seen()
            # Status first: once the worker has ended, all it sent is in the ring.
            stopped = not self.running
            self._pull()
            if self._buffer or stopped or deadline.expired():
                return self._take(len(self._buffer))
            self._wait_events(seen, deadline.remaining())

    def expect(self, pattern, timeout=5):
        r"""Waits until the console output matches `pattern` (a regular
        expression: str, bytes or compiled, matched over bytes) and returns the
        re.Match.  A str pattern is taken as UTF-8: a character beyond ASCII
        stands for its bytes as one unit ("é+" is one or more é); one in a
        character class, a group name or under IGNORECASE raises ValueError.
        The output up to the end of the match is consumed: `before` holds
        what preceded the match, `after` the matched bytes, `match` the
        re.Match; what follows stays buffered.
        A match of a pattern of varying length (r"\S+") that reaches the end of
        the output so far is taken once the console has been quiet for 20 ms
        or has sent more, so that it is not cut at a byte that happened to be
        the last one read.

        Given a list (or tuple) of patterns, as pexpect's expect, it returns
        the index of the one that matched first in the output (of two that
        match at the same place, the earlier in the list), with `match` set.
        The classes Timeout and Stopped may stand in the list as pexpect's
        TIMEOUT and EOF do: instead of raising, their index is returned,
        `before` holding all output read and `after` the class (Stopped
        consumes that output, Timeout leaves it buffered).

        Raises Timeout after `timeout` seconds (None: never), and Stopped
        (with the machine's exit_reason) when the machine is not running and
        its output does not match."""
        self._check_process()
        steps = self._expecting(pattern, timeout)
        try:
            seen, wait_s = next(steps)
            while True:
                self._wait_events(seen, wait_s)
                seen, wait_s = steps.send(None)
        except StopIteration as done:
            return done.value

    async def expect_async(self, pattern, timeout=5):
        """expect() for asyncio: awaits the output on the running loop, which
        watches the machine's event descriptor; the same pattern rules,
        result and exceptions."""
        self._check_process()
        steps = self._expecting(pattern, timeout)
        try:
            seen, wait_s = next(steps)
            while True:
                await self._wait_events_async(seen, wait_s)
                seen, wait_s = steps.send(None)
        except StopIteration as done:
            return done.value

    def expect_exact(self, text, timeout=5):
        """expect() for plain text (str as UTF-8, or bytes), or a list of
        texts (and Timeout or Stopped), with no regular-expression meaning."""
        if isinstance(text, (list, tuple)):
            return self.expect([entry if entry in (Timeout, Stopped) else re.escape(_as_bytes(entry))
                                for entry in text], timeout)
        return self.expect(re.escape(_as_bytes(text)), timeout)

    def _expecting(self, pattern, timeout):
        """expect's steps: yields (token, seconds to wait at most) whenever it
        must wait for the machine, and returns what expect returns: the
        re.Match for one pattern, the index of the entry for a list."""
        listed = isinstance(pattern, (list, tuple))
        timeout_at = stopped_at = None
        searched = []
        for index, entry in enumerate(pattern if listed else [pattern]):
            if listed and entry is Timeout:
                timeout_at = index if timeout_at is None else timeout_at
            elif listed and entry is Stopped:
                stopped_at = index if stopped_at is None else stopped_at
            else:
                regex = _compile(entry)
                searched.append((index, regex, _can_grow(regex)))
        if not searched and timeout_at is None and stopped_at is None:
            raise ValueError("expect needs at least one pattern")
        shown = " or ".join(repr(regex.pattern) for _, regex, _ in searched) or "nothing"
        deadline = _Deadline(timeout)
        quiet_since = None  # since when a match at the end of the output has seen no more
        while True:
            seen = self._events_seen()
            stopped = not self.running
            moved = self._pull()
            with self._read_lock:
                data = bytes(self._buffer)
            found = self._first_match(searched, data)
            if found is not None:
                index, regex, can_grow, match = found
                if can_grow and match.end() == len(data) and not stopped:
                    now = time.monotonic()
                    if quiet_since is None or moved:
                        quiet_since = now
                    quiet_left = _SETTLE_S - (now - quiet_since)
                    if quiet_left > 0 and not deadline.expired():
                        yield seen, _shorter(quiet_left, deadline.remaining())
                        continue
                with self._read_lock:
                    del self._buffer[:match.end()]
                self.before, self.after, self.match = match.string[:match.start()], match.group(), match
                return index if listed else match
            quiet_since = None
            if stopped:
                if stopped_at is not None:
                    return self._end_without_match(stopped_at, Stopped, consume=True)
                reason = self.exit_reason
                raise Stopped(f"the machine stopped (exit reason: {reason}) and its output holds no match for "
                              f"{shown}", self._buffer, reason)
            if deadline.expired():
                if timeout_at is not None:
                    return self._end_without_match(timeout_at, Timeout, consume=False)
                raise Timeout(f"no match for {shown} within {timeout} s", self._buffer)
            yield seen, deadline.remaining()

    @staticmethod
    def _first_match(searched, data):
        best = None
        for index, regex, can_grow in searched:
            match = regex.search(data)
            if match and (best is None or match.start() < best[3].start()):
                best = (index, regex, can_grow, match)
        return best

    def _end_without_match(self, index, kind, consume):
        with self._read_lock:
            self.before = bytes(self._buffer)
            if consume:
                del self._buffer[:]
        self.after, self.match = kind, None
        return index

    def write(self, data, timeout=None):
        """Sends all of `data` (bytes, or str as UTF-8) to the console,
        waiting while the 64 KiB input ring is full, and reading the output
        meanwhile so that the guest's echo is not dropped.  Returns the
        number of bytes.  Raises Timeout when `timeout` seconds pass first,
        and NimbravaError when the ring is full and the machine not running."""
        self._check_process()
        data = _as_bytes(data)
        if not data:
            return 0
        raw = (ctypes.c_char * len(data)).from_buffer_copy(data)
        deadline = _Deadline(timeout)
        done = 0
        with self._write_lock:
            while done < len(data):
                seen = self._events_seen()
                # A write the ring cannot take whole makes the descriptor
                # signal the guest's next read, which gives room.
                n = self._lib.vm_write_stdin(self.vm_id, ctypes.byref(raw, done), len(data) - done)
                if n < 0:
                    raise NimbravaError(f"vm_write_stdin({self.vm_id}) refused the input")
                done += n
                if n > 0:
                    self._log(data[done - n:done], self.logfile_send)
                self._pull(blocking=False)
                if done == len(data):
                    break
                if n == 0:
                    if not self.running:
                        raise NimbravaError(f"the console input ring is full and the machine is not running "
                                            f"({done} of {len(data)} bytes sent)")
                    if deadline.expired():
                        raise Timeout(f"only {done} of {len(data)} bytes sent within {timeout} s", self._buffer)
                self._wait_events(seen, deadline.remaining())
        return done

    def sendline(self, text=""):
        """Sends `text` and a carriage return, as a terminal sends the Enter key."""
        return self.write(_as_bytes(text) + b"\r")

    def sendcontrol(self, char):
        """Sends the control character a terminal sends for Ctrl and `char`
        ("c" is 0x03; "@", "[", "\\", "]", "^", "_" and "?" as pexpect
        takes them).  Returns 1."""
        key = char.lower() if isinstance(char, str) else None
        if key is not None and len(key) == 1 and "a" <= key <= "z":
            code = ord(key) - ord("a") + 1
        elif key in _CONTROL_KEYS:
            code = _CONTROL_KEYS[key]
        else:
            raise ValueError(f"no control character for {char!r}")
        return self.write(bytes([code]))

    def sendeof(self):
        """Sends Ctrl-D, which a guest's terminal at the start of a line
        takes for the end of input."""
        return self.write(b"\x04")

    def _wait_for_prompt(self, timeout):
        """Waits until the shell reads a fresh line: its line editor asked
        where the cursor is since the last line run() typed (or, for a shell
        that never asks, the console has been quiet for a while after a line
        that ends as prompts do).  Typed earlier, a line can lose its first
        bytes to the line editor starting up."""
        deadline = _Deadline(timeout)
        quiet_since = time.monotonic()
        while True:
            seen = self._events_seen()
            if self._pull():
                quiet_since = time.monotonic()
            if self._queries > self._queries_taken:
                self._queries_taken = self._queries
                return
            quiet_left = _PROMPT_QUIET_S - (time.monotonic() - quiet_since)
            if quiet_left <= 0 and self._line.endswith(_PROMPT_ENDS):
                return
            if not self.running:
                reason = self.exit_reason
                raise Stopped(f"the machine stopped (exit reason: {reason}) before its shell's prompt",
                              self._buffer, reason)
            if deadline.expired():
                raise Timeout(f"no shell prompt within {timeout} s", self._buffer)
            # Output wakes the wait; the quiet look needs a time of its own.
            wait_s = deadline.remaining()
            if self._line.endswith(_PROMPT_ENDS):
                wait_s = _shorter(max(quiet_left, 0.0), wait_s)
            self._wait_events(seen, wait_s)

    def run(self, command, timeout=30):
        """Runs one line of shell `command` at the prompt of a Linux guest's
        shell (busybox's ash, or any POSIX shell with printf) and returns a
        subprocess.CompletedProcess: `returncode` the command's exit status,
        `stdout` its own output as bytes (standard error too, since the
        console is one stream), without its echo, the prompt or anything
        else the console sent, with the terminal's CR LF turned back into
        LF.  The command must not leave the shell (`exit 3` in a subshell:
        `(exit 3)`), nor end in `;` or `&`.

        The output is framed by markers that carry a token of this call, so
        output that holds the prompt, the marker text or an earlier call's
        output is never taken for them.  The line editor's cursor query is
        answered while the command runs, whatever answer_cursor_query says.
        Raises Timeout when the command has not finished within `timeout`
        seconds, after sending Ctrl-C to end it; Stopped when the machine
        stops first."""
        self._check_process()
        text = _as_bytes(command).rstrip()
        if b"\n" in text or b"\r" in text:
            raise ValueError("run() takes one line of shell")
        if text.endswith((b";", b"&")) and not text.endswith((b";;", b"&&")):
            raise ValueError("run()'s command is followed by its own ';': leave out the trailing ';' or '&'")
        token = secrets.token_hex(8).encode()
        begin, end = _RUN_BEGIN + token + b":", _RUN_END + token + b":"
        line = (b"printf '%s%s\\n' " + _RUN_BEGIN + b" " + token + b":; " + text + b"; printf '%s%s %s\\n' " +
                _RUN_END + b" " + token + b": \"$?\"")
        if len(line) > _RUN_LINE_MAX:
            raise ValueError(f"the command is longer than the {_RUN_LINE_MAX - len(line) + len(text)} bytes "
                             f"run() can type on one line")
        deadline = None if timeout is None else time.monotonic() + timeout
        self._answering_for_run = True
        try:
            with self._write_lock:
                self._answers.extend(self._unanswered)
                self._unanswered.clear()
            self._send_answers()
            self._wait_for_prompt(timeout)
            self.sendline(line)
            try:
                left = None if deadline is None else max(0.0, deadline - time.monotonic())
                self.expect(re.escape(begin) + rb"\r?\n", left)
                left = None if deadline is None else max(0.0, deadline - time.monotonic())
                done = self.expect(re.escape(end) + rb" (\d+)\r?\n", left)
            except Timeout as e:
                # Ctrl-C ends the command (the shell owns the console as
                # its terminal), so the shell can take the next one.
                self.sendcontrol("c")
                raise Timeout(f"{command!r} did not finish within {timeout} s", e.output) from None
        finally:
            self._answering_for_run = False
        return subprocess.CompletedProcess(command, int(done.group(1)), self.before.replace(b"\r\n", b"\n"))
