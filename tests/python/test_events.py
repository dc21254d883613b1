"""Waiting on a machine's event descriptor: Machine.fileno() in selectors
and asyncio, expect_async, and several threads waiting on one machine."""
import asyncio
import os
import selectors
import threading

import pytest

from nimbrava import Machine, Stopped, Timeout
from support import BANNER, DEADLINE_S, PROMPT, SHORT_WAIT_S, UNAME_REPLY


def test_fileno_is_one_descriptor_for_the_machines_life_and_a_selector_waits_on_it():
    m = Machine()
    fd = m.fileno()
    assert isinstance(fd, int) and fd >= 0
    assert os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
    with selectors.DefaultSelector() as selector:
        selector.register(m, selectors.EVENT_READ)
        with m:
            m.expect(PROMPT)
            m.sendline("uname")
            got = b""
            while not got.endswith(UNAME_REPLY + PROMPT):
                assert selector.select(DEADLINE_S), "the reply came without a wake-up"
                os.read(fd, 8)  # the descriptor's protocol: its count, then the output
                got += m.read()
        m.start()
        assert m.fileno() == fd, "a restarted machine keeps its descriptor"
        m.stop()


def test_asyncio_add_reader_and_expect_async_follow_the_dialogue():
    async def dialogue(m):
        first = await m.expect_async(PROMPT, timeout=DEADLINE_S)
        assert m.before == BANNER and first.group() == PROMPT
        # expect_async drained the output, so the echo's first byte signals.
        loop = asyncio.get_running_loop()
        woken = asyncio.Event()
        loop.add_reader(m, woken.set)
        m.sendline("uname")
        try:
            await asyncio.wait_for(woken.wait(), DEADLINE_S)
        finally:
            loop.remove_reader(m)
        reply = await m.expect_async(rb"Linux \S+", timeout=DEADLINE_S)
        assert reply.group() == b"Linux nimbrava-microvm", "a match of varying length settles whole"
        await m.expect_async(PROMPT, timeout=DEADLINE_S)
        with pytest.raises(Timeout):
            await m.expect_async("never said", timeout=SHORT_WAIT_S)
        m.sendline("exit")
        with pytest.raises(Stopped):
            await m.expect_async("never said", timeout=DEADLINE_S)

    with Machine() as m:
        asyncio.run(dialogue(m))


def test_a_reader_thread_and_a_writer_that_fills_the_input_ring_both_finish():
    # 1,200 lines of 60 letters: more than the 64 KiB input ring holds, so
    # the writer waits for room while the reader waits for the last reply;
    # both sleep on the one descriptor.
    lines = [f"{i:04d}" + "x" * 56 for i in range(1200)]
    found = {}

    def read_to_the_end(m):
        try:
            found["match"] = m.expect(f"cmd: {lines[-1]}\n# ".encode(), timeout=DEADLINE_S * 2)
        except Exception as e:  # reported below, in the test's own thread
            found["error"] = e

    with Machine() as m:
        m.expect(PROMPT)
        reader = threading.Thread(target=read_to_the_end, args=(m,))
        reader.start()
        sent = m.write("".join(line + "\r" for line in lines), timeout=DEADLINE_S * 2)
        reader.join(DEADLINE_S * 3)
        assert not reader.is_alive()
        assert "error" not in found, found.get("error")
        assert sent == 61 * len(lines)
