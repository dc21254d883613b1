"""The signals `python -m nimbrava` answers, as nimbrava-run answers them:
each one that would end the process ends the run with 128 + its number, the
output's blocking mode given back first; SIGTSTP gives it back and stops;
SIGCONT takes the console again.  Handlers only note what came; the console
loop acts on it, woken at once through a pipe."""
import os
import signal

# Asynchronous signals whose default action ends the process.  The fault
# signals keep their default: they say the program itself is broken.
_TERMINATING = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2,
                signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR, signal.SIGSTKFLT,
                signal.SIGXCPU, signal.SIGXFSZ]
# SIGRTMAX-2 is the library's: vm_create installs its handler with
# sigaction, which Python's own record of handlers does not see (getsignal
# still says SIG_DFL), so it is left out by name rather than by that test.
_LIBRARY_KICK_SIGNAL = signal.SIGRTMAX - 2
_TERMINATING += [sig for sig in range(signal.SIGRTMIN, signal.SIGRTMAX + 1) if sig != _LIBRARY_KICK_SIGNAL]


def _at_default(sig):
    # Only over the default action: a signal the caller left ignored stays
    # ignored.  Python's own SIGINT handler stands for the default.
    try:
        current = signal.getsignal(sig)
    except (OSError, ValueError):
        return False
    return current == signal.SIG_DFL or current is signal.default_int_handler


class SignalWatch:
    """Installs the handlers; `wakeup_fd` becomes readable when one ran."""

    def __init__(self):
        self.terminating = 0
        self.stop_asked = False
        self.continued = False
        self._read_end, self._write_end = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self.wakeup_fd = self._read_end
        self._previous_wakeup = signal.set_wakeup_fd(self._write_end, warn_on_full_buffer=False)
        self._installed = {}
        for sig in _TERMINATING:
            self._install(sig, self._note_terminating)
        self._install(signal.SIGTSTP, self._note_stop)
        self._install(signal.SIGCONT, self._note_continue)

    def _install(self, sig, handler):
        if _at_default(sig):
            self._installed[sig] = signal.signal(sig, handler)

    def _note_terminating(self, sig, _frame):
        self.terminating = sig

    def _note_stop(self, _sig, _frame):
        self.stop_asked = True

    def _note_continue(self, _sig, _frame):
        self.continued = True

    def drain(self):
        try:
            while os.read(self._read_end, 4096):
                pass
        except BlockingIOError:
            pass

    def stop_process(self):
        """Stops as SIGTSTP's default action would; returns once continued.
        A process group without a shell to continue it (an orphaned one)
        does not stop, as with the default action."""
        self.stop_asked = False
        signal.signal(signal.SIGTSTP, signal.SIG_DFL)
        try:
            signal.raise_signal(signal.SIGTSTP)
        finally:
            signal.signal(signal.SIGTSTP, self._note_stop)

    def close(self):
        for sig, previous in self._installed.items():
            signal.signal(sig, previous if previous is not None else signal.SIG_DFL)
        signal.set_wakeup_fd(self._previous_wakeup)
        os.close(self._read_end)
        os.close(self._write_end)
