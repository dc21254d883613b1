"""The console loop of `python -m nimbrava`: nimbrava-run's loop for piped
input, with the same guarantees.

- Output is never lost to a slow reader: what standard output cannot take
  yet waits in a backlog of up to 4 MiB, and while more than 4 KiB wait
  there the guest is given no new input.
- Standard output is written without blocking, so the time limit and the
  signals hold whoever reads it (or does not); on those exits the remaining
  output gets LAST_OUTPUT_GRACE_S at most.
- The loop sleeps in one select on the machine's event descriptor
  (vm_event_fd), standard input, standard output while output waits for
  it, and the signals' wake-up pipe: nothing wakes it while the machine is
  quiet, and no reply waits for a look.
- Input is never dropped: standard input is read only while the pending
  buffer has room.
- The built-in guest is given input only while the whole answer it owes
  fits into the output ring unread (_answer.py), so no delay of this loop
  can make its output overflow the ring.
"""
import ctypes
import errno
import fcntl
import os
import select
import time

EXIT_OK, EXIT_FAILED, EXIT_TIMED_OUT, EXIT_SIGNAL_BASE = 0, 1, 124, 128

RING_BYTES = 65536
PENDING_INPUT_BYTES = 65536
OUTPUT_BACKLOG_BYTES = 4 << 20
FEED_BACKLOG_BYTES = 4096
LAST_OUTPUT_GRACE_S = 0.2
# A worker that vm_start has created may not have marked the machine running
# yet; a stopped status this soon after the start, before any sign of life,
# is not taken for a power-off.
START_GRACE_S = 2.0

# Only when the library can give no event descriptor (no descriptor left):
# the look that stands in for its wake-ups, as in nimbrava-run.
FALLBACK_LOOK_S = 0.01
# A look that moved this much either way is followed by another at once,
# without sleeping: a console that slept between the bytes of a burst on
# the interpreter would need the scheduler to run it again each time, which
# on a loaded machine takes longer than the 2 ms that fill the output ring.
BUSY_BYTES = 4096

STDIN, STDOUT, STDERR = 0, 1, 2


def write_message(text):
    """One line on standard error, which may be non-blocking (it can share
    standard output's file description): a full one gets the last output's
    grace, then the line is given up."""
    data = text.encode("utf-8", "replace") + b"\n"
    give_up = time.monotonic() + LAST_OUTPUT_GRACE_S
    while data:
        try:
            data = data[os.write(STDERR, data):]
        except BlockingIOError:
            left = give_up - time.monotonic()
            if left <= 0:
                return
            select.select([], [STDERR], [], left)
        except OSError:
            return


class OutputFailed(Exception):
    """Standard output failed for good (a reader that went away)."""


class Console:
    def __init__(self, machine, prefix, signals, deadline_s):
        self.machine = machine
        self.lib = machine._lib
        self.vm_id = machine.vm_id
        self.prefix = prefix
        self.signals = signals
        self.deadline = None if not deadline_s else time.monotonic() + deadline_s
        self.started = time.monotonic()
        self.event_fd = machine._event_descriptor()
        self.input_open = True
        self.ending = False
        self.machine_has_run = False
        # The last look found it stopped, before any sign of life.
        self.stopped_unconfirmed = False
        self.final_stats = None
        self.pending = bytearray()
        self.backlog = bytearray()
        self._chunk = ctypes.create_string_buffer(RING_BYTES)
        self.answer = None  # a BuiltinAnswer while the built-in guest runs
        self.output_taken = 0  # bytes taken out of the output ring
        self._output_flags = None

    # ---- Standard output's mode ----------------------------------------------

    def make_output_nonblocking(self):
        # The flags belong to the file description, which the shell (or
        # whoever started this) shares: they are put back at every exit and
        # stop.
        flags = fcntl.fcntl(STDOUT, fcntl.F_GETFL)
        if flags & os.O_NONBLOCK:
            return
        fcntl.fcntl(STDOUT, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        self._output_flags = flags

    def restore_output_flags(self):
        if self._output_flags is not None:
            try:
                fcntl.fcntl(STDOUT, fcntl.F_SETFL, self._output_flags)
            except OSError:
                pass
            self._output_flags = None

    def say(self, text):
        write_message(f"{self.prefix}{text}")

    # ---- Traffic ---------------------------------------------------------------

    def keep_final_stats(self):
        if self.final_stats is None:
            self.final_stats = self.machine._stats_text()

    def pull_output(self):
        """Moves output from the ring into the backlog, as much as it has
        room for.  Returns (bytes moved, whether the ring was found empty)."""
        moved = 0
        while len(self.backlog) < OUTPUT_BACKLOG_BYTES:
            ask = min(OUTPUT_BACKLOG_BYTES - len(self.backlog), RING_BYTES)
            n = self.lib.vm_read_stdout(self.vm_id, self._chunk, ask)
            if n > 0:
                self.backlog += ctypes.string_at(self._chunk, n)
                moved += n
                self.output_taken += n
                self.machine_has_run = True
            if n < ask:
                return moved, True
        return moved, False

    def push_output(self):
        """Hands the backlog to standard output without waiting for it."""
        while self.backlog:
            try:
                n = os.write(STDOUT, self.backlog[:RING_BYTES])
            except BlockingIOError:
                return
            except OSError as e:
                raise OutputFailed(e.strerror or str(e)) from None
            if n == 0:
                raise OutputFailed(os.strerror(errno.EIO))
            del self.backlog[:n]

    def feed_guest(self):
        if not self.pending:
            return 0
        offer = len(self.pending)
        if self.answer is not None:
            # More than the guest sent would mean another guest: then the
            # ring's whole size is the room.
            room = RING_BYTES - max(0, min(RING_BYTES, self.answer.due - self.output_taken))
            offer = self.answer.fitting(bytes(self.pending[:RING_BYTES]), room)
            if offer == 0:
                return 0
        # The bytes are lent, not copied; the loan ends before they go.
        lent = (ctypes.c_char * offer).from_buffer(self.pending)
        n = self.lib.vm_write_stdin(self.vm_id, lent, offer)
        del lent
        if n <= 0:
            return 0
        if self.answer is not None:
            self.answer.take(bytes(self.pending[:n]))
        del self.pending[:n]
        return n

    def read_input(self):
        room = PENDING_INPUT_BYTES - len(self.pending)
        if room <= 0:
            return
        try:
            data = os.read(STDIN, room)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.input_open = False  # the output is still followed
            return
        self.pending += data

    def guest_has_powered_off(self):
        self.stopped_unconfirmed = False
        if self.lib.vm_status(self.vm_id) == 1:
            self.machine_has_run = True
            return False
        if self.machine_has_run or time.monotonic() - self.started >= START_GRACE_S:
            return True
        self.stopped_unconfirmed = True
        return False

    def wait_limit_s(self):
        """How long the next wait may be, or None for as long as it takes:
        the time limit, and the start's grace until the machine has been
        seen running.  Neither is a look at the machine: its events wake
        the loop."""
        limits = []
        if self.deadline is not None:
            limits.append(self.deadline)
        if not self.machine_has_run and not self.ending:
            limits.append(self.started + START_GRACE_S)
        if self.event_fd is None:
            limits.append(time.monotonic() + FALLBACK_LOOK_S)
        return max(0.0, min(limits) - time.monotonic()) if limits else None

    def wait(self, wait_s):
        """Sleeps until the machine signals, input arrives, standard output
        takes more, a signal comes or the wait ends; then takes the
        machine's signal before the loop drains its output and looks at its
        status (the order vm_event_fd asks for), and reads the input if
        any."""
        readers = [self.signals.wakeup_fd]
        if self.event_fd is not None:
            readers.append(self.event_fd)
        wants_input = self.input_open and not self.ending and len(self.pending) < PENDING_INPUT_BYTES
        if wants_input:
            readers.append(STDIN)
        writers = [STDOUT] if self.backlog else []
        try:
            readable, _, _ = select.select(readers, writers, [], wait_s)
        except OSError:
            return
        if self.signals.wakeup_fd in readable:
            self.signals.drain()
        if self.event_fd is not None and self.event_fd in readable:
            self.machine._take_events()
        if wants_input and STDIN in readable:
            self.read_input()

    # ---- The loop --------------------------------------------------------------

    def stop_for_the_shell(self):
        self.restore_output_flags()
        self.signals.stop_process()
        self.signals.continued = False
        self.make_output_nonblocking()

    def run(self):
        """Returns the exit status."""
        self.make_output_nonblocking()
        while True:
            if self.signals.terminating:
                return EXIT_SIGNAL_BASE + self.signals.terminating
            if self.signals.stop_asked:
                self.stop_for_the_shell()
            if self.signals.continued:
                self.signals.continued = False
                self.make_output_nonblocking()
            # Status first: once the worker has ended, everything it sent is
            # already in the ring, and all of it is delivered.
            if not self.ending and self.guest_has_powered_off():
                self.keep_final_stats()
                self.machine.stop()
                self.ending = True
            moved, ring_empty = self.pull_output()
            try:
                self.push_output()
            except OutputFailed as e:
                self.say(f"cannot write the console output: {e}")
                return EXIT_FAILED
            if self.ending and ring_empty and not self.backlog:
                return EXIT_OK
            if self.deadline is not None and time.monotonic() >= self.deadline:
                return EXIT_TIMED_OUT
            fed = self.feed_guest() if not self.ending and len(self.backlog) <= FEED_BACKLOG_BYTES else 0
            # A machine that ran and ended before the first look: its
            # output, just taken, shows it ran, and its end will signal no
            # more.
            if self.stopped_unconfirmed and self.machine_has_run:
                continue
            self.wait(0 if moved >= BUSY_BYTES or fed >= BUSY_BYTES else self.wait_limit_s())

    def deliver_briefly(self):
        """What the time limit or a signal leaves undelivered gets a short
        chance."""
        give_up = time.monotonic() + LAST_OUTPUT_GRACE_S
        while True:
            _, ring_empty = self.pull_output()
            try:
                self.push_output()
            except OutputFailed:
                return
            if ring_empty and not self.backlog:
                return
            left = give_up - time.monotonic()
            if left <= 0:
                return
            select.select([], [STDOUT], [], left)

    def finish(self, status, print_stats):
        """Every way out: the machine stopped, the output's mode put back,
        the statistics as they stood just before the stop."""
        self.keep_final_stats()
        self.machine.stop()
        if status == EXIT_TIMED_OUT or status > EXIT_SIGNAL_BASE:
            if status == EXIT_TIMED_OUT:
                self.say("time limit reached")
            self.deliver_briefly()
        self.restore_output_flags()
        if print_stats:
            write_message(self.final_stats)
        return status
