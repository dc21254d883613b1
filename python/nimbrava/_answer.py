"""What the built-in guest sends in answer to console input, counted in
bytes (nimbrava-run's tools/builtin_answer.h, whose comment says more): the
banner and a prompt at the start, the echo of every byte it takes, and at
each end of line a line feed, a reply and a new prompt, or nothing more once
the line asks for the power-off.  The console gives the guest input only
while the whole answer it owes fits into the output ring unread."""
import copy

BANNER_BYTES = 79
PROMPT_BYTES = 2
UNAME_REPLY_BYTES = 61
ECHO_PREFIX_BYTES = 5  # "cmd: "
LINE_KEPT_MAX = 63


class BuiltinAnswer:
    def __init__(self):
        self.due = BANNER_BYTES + PROMPT_BYTES
        self.line = b""  # the current line's kept bytes
        self.powered_off = False

    def _reply_bytes(self):
        first, second = self.line[:1], self.line[1:2]
        if first == b"q" or (first == b"e" and second == b"x"):
            return 1
        if first == b"u":
            return 1 + UNAME_REPLY_BYTES + PROMPT_BYTES
        text = self.line.split(b"\0", 1)[0]  # the reply stops at a NUL
        return 1 + ECHO_PREFIX_BYTES + len(text) + 1 + PROMPT_BYTES

    def _advance(self, data, room):
        """Takes bytes of `data` in order while their answer fits `room`;
        returns how many."""
        taken = 0
        while taken < len(data) and not self.powered_off:
            ends = [i for i in (data.find(b"\r", taken), data.find(b"\n", taken)) if i >= 0]
            end = min(ends) if ends else len(data)
            # Bytes within a line: each costs its echo.
            plain = min(end - taken, room)
            keep = max(0, min(plain, LINE_KEPT_MAX - len(self.line)))
            self.line += data[taken:taken + keep]
            self.due += plain
            room -= plain
            taken += plain
            if taken < end or end == len(data):
                return taken
            cost = 1 + self._reply_bytes()
            if cost > room:
                return taken
            self.due += cost
            room -= cost
            taken += 1
            first, second = self.line[:1], self.line[1:2]
            self.powered_off = first == b"q" or (first == b"e" and second == b"x")
            self.line = b""
        # After the power-off nothing more is sent.
        return len(data) if self.powered_off else taken

    def fitting(self, data, room):
        """How many of `data`'s bytes can go to the guest now so that no
        more than `room` output bytes become due for them."""
        return copy.copy(self)._advance(data, room)

    def take(self, data):
        """The guest was given `data`."""
        self._advance(data, float("inf"))
