"""The console of the built-in guest through Machine, on the backend this
run has (the suite runs once as is and once with /dev/kvm hidden)."""
import gc
import re

import pytest

import nimbrava
from nimbrava import Machine, NimbravaError, Stopped, Timeout
from support import (BANNER, DEADLINE_S, PROMPT, SHORT_WAIT_S, UNAME_REPLY, expected_hypervisor, kvm_hidden,
                     wait_for_stdout_bytes)


def send(data):
    return ("send", data)


def expect(pattern, want, before=None):
    """The match's first group (or the whole match without groups) must be
    `want`, and the bytes before it `before` when given."""
    return ("expect", pattern, want, before)


# {why, steps}
DIALOGUES = [
    ("banner and prompt come first", [
        expect(re.escape(BANNER + PROMPT), BANNER + PROMPT, before=b""),
    ]),
    ("uname is answered", [
        expect("# ", b"# "),
        send("uname\r"),
        expect(r"Linux \S+", b"Linux nimbrava-microvm", before=b"uname\r\n"),
        expect(r"(.*)\r\n# ", UNAME_REPLY[len(b"Linux nimbrava-microvm"):-2]),
    ]),
    ("another line is repeated after cmd:", [
        expect("# ", b"# "),
        send(b"ls -l\r"),
        expect(rb"cmd: ([^\n]*)\n# ", b"ls -l", before=b"ls -l\r\n"),
    ]),
    ("what follows a match stays for the next expect", [
        send("uname\rls\r"),
        expect("Linux nimbrava", b"Linux nimbrava"),
        expect(r"cmd: (\w+)", b"ls"),
        expect("# ", b"# ", before=b"\n"),
    ]),
    ("a compiled str pattern matches over bytes", [
        expect(re.compile(r"microvm (\w+)"), b"online"),
    ]),
    ("a compiled pattern keeps its flags", [
        expect(re.compile(rb"NIMBRAVA MICROVM", re.IGNORECASE), b"nimbrava microvm"),
    ]),
    ("characters beyond ASCII in a str pattern, as text", [
        send("café\r"),
        expect("cmd: (café)", "café".encode()),
    ]),
    ("a quantifier takes a character beyond ASCII whole", [
        send("ééé!\r"),
        expect("cmd: (é+)!", "ééé".encode()),
    ]),
    ("escapes name characters, not bytes", [
        send("éè!\r"),
        expect(r"cmd: (\xe9\u00e8)!", "éè".encode()),
    ]),
    ("an alternation of characters beyond ASCII", [
        send("è!\r"),
        expect("cmd: (é|è)!", "è".encode()),
    ]),
]


@pytest.mark.parametrize("steps", [steps for _, steps in DIALOGUES], ids=[why for why, _ in DIALOGUES])
def test_dialogue(machine, steps):
    for step in steps:
        if step[0] == "send":
            machine.write(step[1])
            continue
        _, pattern, want, before = step
        match = machine.expect(pattern, timeout=DEADLINE_S)
        got = match.group(1) if match.re.groups else match.group()
        assert got == want, f"match for {pattern!r}"
        if before is not None:
            assert machine.before == before, f"bytes before {pattern!r}"


def test_backend_is_the_one_this_run_has(machine):
    assert machine.stats()["hypervisor"] == expected_hypervisor()
    if kvm_hidden():
        assert not nimbrava.hypervisor_available()


def test_exit_powers_the_machine_off(machine):
    machine.expect(PROMPT, timeout=DEADLINE_S)
    machine.sendline("exit")
    machine.expect(re.escape(b"exit\r\n"), timeout=DEADLINE_S)
    assert machine.wait(timeout=DEADLINE_S) == "poweroff"
    assert not machine.running and not machine.isalive()
    assert machine.status == "stopped"
    assert machine.stats()["status"] == "stopped"
    assert machine.exit_reason == "poweroff" and machine.exit_error == ""
    # Nothing more can come: expect says so instead of waiting out its time.
    with pytest.raises(Stopped) as stopped:
        machine.expect(PROMPT, timeout=DEADLINE_S)
    assert stopped.value.output == b""
    assert stopped.value.exit_reason == "poweroff" and "poweroff" in str(stopped.value)
    assert machine.read(timeout=DEADLINE_S) == b""


def test_expect_timeout_carries_the_unmatched_output(machine):
    machine.expect(PROMPT, timeout=DEADLINE_S)
    machine.sendline("abc")
    reply = b"abc\r\ncmd: abc\n" + PROMPT
    wait_for_stdout_bytes(machine, len(BANNER + PROMPT + reply))
    with pytest.raises(Timeout) as timeout:
        machine.expect("never said", timeout=SHORT_WAIT_S)
    assert timeout.value.output == reply
    assert "never said" in str(timeout.value) and "cmd: abc" in str(timeout.value)
    # The bytes stay buffered after the time-out.
    assert machine.expect("cmd: abc", timeout=DEADLINE_S).group() == b"cmd: abc"


def test_a_match_spans_two_reads(machine):
    machine.expect(PROMPT, timeout=DEADLINE_S)
    sent = len(BANNER + PROMPT)
    for part, want_unmatched in ((b"ab", b"ab"), (b"cd", None)):
        machine.write(part)
        sent += len(part)
        wait_for_stdout_bytes(machine, sent)
        if want_unmatched is not None:
            with pytest.raises(Timeout) as timeout:
                machine.expect(r"ab\w*cd", timeout=SHORT_WAIT_S)
            assert timeout.value.output == want_unmatched
    match = machine.expect(r"ab\w*cd", timeout=DEADLINE_S)
    assert (match.group(), machine.before) == (b"abcd", b"")


# {lines of 1000 letters, why}: the guest echoes each line and repeats 63
# of its letters, so its output is a little larger than its input.
LARGE_WRITES = [
    (70, "70 KB: more than the input ring takes at once"),
    (130, "130 KB: more than both rings, so the echo must be read while write waits"),
]


@pytest.mark.parametrize("lines", [row[0] for row in LARGE_WRITES], ids=[row[1] for row in LARGE_WRITES])
def test_a_large_write_reaches_the_guest_whole(machine, lines):
    line = b"a" * 1000 + b"\r"
    script = line * lines + b"exit\r"
    assert len(script) > 65536
    assert machine.write(script) == len(script)
    machine.wait(timeout=4 * DEADLINE_S)
    reply = b"a" * 1000 + b"\r\n" + b"cmd: " + b"a" * 63 + b"\n" + PROMPT
    want = BANNER + PROMPT + reply * lines + b"exit\r\n"
    got = machine.read()
    assert len(got) == len(want) and got == want
    stats = machine.stats()
    assert (stats["stdin_bytes"], stats["stdout_bytes"]) == (len(script), len(want))


def test_read_returns_what_is_there(make_machine):
    machine = make_machine(start=False)
    # Not running: nothing can arrive, so no waiting.
    assert machine.read(timeout=DEADLINE_S) == b""
    # Input queued before the start is read once the guest runs.
    machine.write("uname\r")
    machine.start()
    want = BANNER + PROMPT + b"uname\r\n" + UNAME_REPLY + PROMPT
    got = b""
    while not got.endswith(UNAME_REPLY + PROMPT):
        more = machine.read(timeout=DEADLINE_S)
        assert more, f"no more output after {got!r}"
        got += more
    assert got == want


STATS = [
    # {key, type, value or None when it varies}
    ("vm_id", int, 1),
    ("status", str, "running"),
    ("hypervisor", str, None),
    ("memory_mb", int, 48),
    ("cpus", int, 1),
    ("uptime_ms", int, None),
    ("cpu_usage_pct", float, None),
    ("stdin_bytes", int, len(b"uname\r")),
    ("stdout_bytes", int, len(BANNER + PROMPT + b"uname\r\n" + UNAME_REPLY + PROMPT)),
    ("disk_read_bytes", int, 0),
    ("disk_write_bytes", int, 0),
    ("exit_reason", str, "running"),
]


def test_stats_keys_and_types(make_machine):
    machine = make_machine(memory_mb=48)
    machine.sendline("uname")
    machine.expect(re.escape(UNAME_REPLY + PROMPT), timeout=DEADLINE_S)
    stats = machine.stats()
    assert list(stats) == [key for key, _, _ in STATS]
    for key, kind, value in STATS:
        assert type(stats[key]) is kind, key
        if value is not None:
            assert stats[key] == value, key
    assert stats["hypervisor"] == expected_hypervisor()
    machine.stop()
    stopped = machine.stats()
    assert (stopped["status"], stopped["uptime_ms"], stopped["cpu_usage_pct"]) == ("stopped", 0, 0.0)
    assert stopped["exit_reason"] == "stopped"
    machine.start()
    assert machine.exit_reason == "running"
    machine.close()
    assert machine.exit_reason == "stopped" and not machine.isalive()


def test_with_block_stops_the_machine_also_on_an_exception(make_machine):
    machine = make_machine(start=False)
    with pytest.raises(RuntimeError):
        with machine as m:
            assert m is machine and m.running
            raise RuntimeError("the test's own failure")
    assert not machine.running
    # Stopped, not lost: it resumes where it was.
    machine.start()
    assert machine.expect(PROMPT, timeout=DEADLINE_S).group() == PROMPT


def test_the_33rd_machine_is_refused_with_the_librarys_text(make_machine):
    machines = [make_machine(start=False, memory_mb=16) for _ in range(nimbrava.MAX_VMS)]
    assert [m.vm_id for m in machines] == list(range(1, 33))
    with pytest.raises(NimbravaError) as refused:
        Machine(memory_mb=16)
    assert str(refused.value) == "Maximum VM instances (32) reached"


# {str pattern that cannot be matched over the console's bytes as it would be
# over text, why}
REFUSED = [
    ("[é]", "a character class matches one byte"),
    ("[^é]x", "so does a negated one"),
    ("[à-ü]", "and a range"),
    (r"[\xe9]", "also when an escape names the character"),
    (re.compile("É", re.IGNORECASE), "IGNORECASE would not fold é and É over bytes"),
    (re.compile("(?i:É)x"), "nor would an inline IGNORECASE"),
    ("(?P<é>x)", "a group name has no bytes form"),
]


def test_str_patterns_that_would_change_meaning_are_refused(machine):
    machine.sendline("éé")
    for pattern, why in REFUSED:
        with pytest.raises(ValueError, match="beyond ASCII"):
            machine.expect(pattern, timeout=SHORT_WAIT_S)
            pytest.fail(f"{pattern!r} was taken: {why}")
    # None of it consumed output: what came is still there.
    assert machine.expect(rb"cmd: (\xc3\xa9\xc3\xa9)\n").group(1) == "éé".encode()


def test_a_dropped_machine_is_stopped_with_a_resource_warning(make_machine):
    # make_machine gives the test a process of its own; the machines dropped
    # here are made directly, so that nothing keeps a reference to them.
    from nimbrava._library import library
    kept = make_machine()
    started = []
    with pytest.warns(ResourceWarning) as caught:
        for _ in range(3):
            m = Machine()
            m.start()
            started.append(m.vm_id)
            del m
        Machine()  # never started: nothing to stop, no warning
        powered_off = Machine()
        powered_off.start()
        powered_off.sendline("exit")
        powered_off.wait(DEADLINE_S)
        del powered_off
        gc.collect()
    assert [str(w.message) for w in caught if "still running" in str(w.message)] == [
        f"machine {vm_id} was still running when it was dropped; it is stopped now" for vm_id in started]
    assert len(caught) == 3
    assert [library().vm_status(vm_id) for vm_id in started] == [0, 0, 0]
    assert kept.running


def test_expect_with_a_list_gives_the_index_of_the_earliest_match(machine):
    machine.expect(PROMPT, timeout=DEADLINE_S)
    machine.sendline("one two")
    # {patterns, index, matched bytes, why}: "one" comes first in the output
    # (in the echo), so it wins over a pattern earlier in the list.
    rows = [
        (["two", "one"], 1, b"one", "the earliest place in the output wins"),
        ([r"cmd: one", r"cmd: \w+"], 0, b"cmd: one", "at the same place the earlier pattern wins"),
        ([b"never", re.compile(rb"\n(# )")], 1, b"\n# ", "bytes and compiled patterns mix"),
    ]
    for patterns, index, matched, why in rows:
        assert machine.expect(patterns, timeout=DEADLINE_S) == index, why
        assert machine.match.group() == matched == machine.after, why
    # Timeout in the list stands for the time running out, as pexpect's TIMEOUT.
    assert machine.expect(["never said", Timeout], timeout=SHORT_WAIT_S) == 1
    assert machine.after is Timeout and machine.match is None


def test_expect_exact_takes_the_text_as_it_is(machine):
    machine.expect(PROMPT, timeout=DEADLINE_S)
    machine.sendline("a+b (c)")
    # As a regular expression "a+b (c)" matches "ab c", never the text.
    assert machine.expect_exact("cmd: a+b (c)", timeout=DEADLINE_S).group() == b"cmd: a+b (c)"
    assert machine.before == b"a+b (c)\r\n"
    machine.sendline("x.y")
    assert machine.expect_exact([b"x?y", "x.y"], timeout=DEADLINE_S) == 1


def test_a_stopped_entry_takes_the_rest_when_the_guest_powers_off(machine):
    machine.expect(PROMPT, timeout=DEADLINE_S)
    machine.sendline("exit")
    assert machine.expect(["never said", Stopped], timeout=DEADLINE_S) == 1
    assert machine.before == b"exit\r\n" and machine.after is Stopped
    assert machine.read() == b""


def test_control_keys_and_eof_are_single_bytes(machine):
    machine.expect(PROMPT, timeout=DEADLINE_S)
    sent = machine.stats()["stdin_bytes"]
    # The built-in guest echoes each byte and repeats the line after "cmd: ".
    assert machine.sendcontrol("c") == 1
    assert machine.sendcontrol("[") == 1
    assert machine.sendeof() == 1
    machine.sendline()
    assert machine.expect(re.escape(b"cmd: \x03\x1b\x04\n"), timeout=DEADLINE_S)
    assert machine.stats()["stdin_bytes"] == sent + 4
    with pytest.raises(ValueError):
        machine.sendcontrol("1")


def test_logfiles_get_the_bytes_read_and_sent(machine):
    import io
    both, read, sent = io.BytesIO(), io.BytesIO(), io.BytesIO()
    machine.logfile, machine.logfile_read, machine.logfile_send = both, read, sent
    machine.expect(PROMPT, timeout=DEADLINE_S)
    machine.sendline("uname")
    machine.expect(re.escape(UNAME_REPLY + PROMPT), timeout=DEADLINE_S)
    assert read.getvalue() == BANNER + PROMPT + b"uname\r\n" + UNAME_REPLY + PROMPT
    assert sent.getvalue() == b"uname\r"
    # Everything read before the line was sent, then the line, then its reply.
    assert both.getvalue() == BANNER + PROMPT + b"uname\r" + b"uname\r\n" + UNAME_REPLY + PROMPT


@pytest.mark.parametrize("answer", [True, False])
def test_the_cursor_query_is_answered_with_the_cursors_column(make_machine, answer):
    # The built-in guest echoes a typed ESC [ 6 n after its prompt ("# ab"),
    # then repeats it after "cmd: ab": two queries, at columns 5 and 8.  Its
    # echo of each answer shows the answer.
    machine = make_machine(answer_cursor_query=answer)
    machine.expect(PROMPT, timeout=DEADLINE_S)
    sent = len(b"ab\x1b[6n\r")
    machine.sendline(b"ab\x1b[6n")
    machine.expect(re.escape(b"cmd: ab\x1b[6n\n" + PROMPT), timeout=DEADLINE_S)
    answers = b"\x1b[1;5R\x1b[1;8R"
    if answer:
        machine.expect(re.escape(answers), timeout=DEADLINE_S)
        assert machine.before == b""
        sent += len(answers)
    else:
        assert machine.read(timeout=SHORT_WAIT_S) == b""
    assert machine.stats()["stdin_bytes"] == sent
