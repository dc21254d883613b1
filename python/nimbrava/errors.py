"""The exceptions of the nimbrava package."""


class NimbravaError(Exception):
    """A failure the library reported (its vm_last_error text is the message),
    or a library that cannot be found."""


def _show(output, limit=400):
    shown = output if len(output) <= limit else b"..." + output[-limit:]
    return repr(bytes(shown))


class Timeout(NimbravaError):
    """The pattern did not appear in time.  `output` holds the console bytes
    read and not yet consumed; they stay buffered for the next call."""

    def __init__(self, what, output):
        self.output = bytes(output)
        super().__init__(f"{what}; the console sent {_show(self.output)}")


class Stopped(NimbravaError):
    """The machine is not running and its output, all of it read, does not
    hold the pattern.  `output` holds those bytes; they stay buffered.
    `exit_reason` says why the run ended ("poweroff", "halted", ..., as
    Machine.exit_reason)."""

    def __init__(self, what, output, exit_reason=None):
        self.output = bytes(output)
        self.exit_reason = exit_reason
        super().__init__(f"{what}; the console sent {_show(self.output)}")
