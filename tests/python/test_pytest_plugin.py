"""The pytest plugin, run on small test files in sessions of their own
(pytester): each test that uses its fixtures runs in a process of its own."""
import pytest

PLUGIN = ["-p", "nimbrava.pytest_plugin", "-p", "no:cacheprovider"]


def run(pytester, source, *args):
    pytester.makepyfile(source)
    return pytester.runpytest_subprocess(*PLUGIN, "-rA", *args, timeout=300)


def test_more_tests_with_machines_than_a_process_can_create(pytester):
    result = run(pytester, """
        import pytest

        @pytest.mark.parametrize("n", range(40))
        def test_one_machine_each(machine, n):
            assert machine.vm_id == 1
            assert machine.expect("# ").group() == b"# "
    """)
    result.assert_outcomes(passed=40)


def test_tests_with_machines_run_in_a_child_of_the_session(pytester):
    result = run(pytester, """
        import os
        session_pid = []

        def test_plain_runs_in_the_session():
            session_pid.append(os.getpid())

        def test_with_machine_runs_in_a_child(machine):
            assert session_pid and os.getppid() == session_pid[0]

        def test_make_machine_runs_in_a_child(make_machine):
            assert os.getppid() == session_pid[0]
            assert [make_machine(start=False).vm_id for _ in range(32)] == list(range(1, 33))

        def test_plain_again_in_the_session():
            assert os.getpid() == session_pid[0]
    """)
    result.assert_outcomes(passed=4)


# {why, test source, outcomes, lines the report shows}
REPORTS = [
    ("a failed assertion is reported with its explanation", """
        def test_fails(machine):
            print("printed by the child")
            assert machine.expect("microvm (\\\\w+)").group(1) == b"offline"
     """, dict(failed=1), ["*AssertionError: assert b'online' == b'offline'*", "*printed by the child*"]),
    ("a test that kills its process fails and the run goes on", """
        import os, signal

        def test_crashes(machine):
            os.kill(os.getpid(), signal.SIGKILL)

        def test_after_the_crash(machine):
            pass
     """, dict(failed=1, passed=1), ["*process was killed by SIGKILL before it reported*"]),
    ("skips and expected failures keep their outcome", """
        import pytest

        def test_skipped(machine):
            pytest.skip("not today")

        @pytest.mark.xfail(reason="known")
        def test_expected_to_fail(machine):
            assert False
     """, dict(skipped=1, xfailed=1), ["*not today*"]),
    ("a failing fixture teardown in the child is an error", """
        import pytest

        @pytest.fixture
        def broken():
            yield
            raise RuntimeError("teardown broke")

        def test_uses_it(machine, broken):
            pass
     """, dict(passed=1, errors=1), ["*RuntimeError: teardown broke*"]),
    ("indirect parametrization configures the machine", """
        import pytest

        @pytest.mark.parametrize("machine", [{"memory_mb": 32}, {"memory_mb": 16}], indirect=True)
        def test_memory(machine):
            assert machine.stats()["memory_mb"] in (32, 16)
            assert machine.running
     """, dict(passed=2), []),
]


@pytest.mark.parametrize("source, outcomes, lines", [row[1:] for row in REPORTS], ids=[row[0] for row in REPORTS])
def test_reports_reach_the_session(pytester, source, outcomes, lines):
    result = run(pytester, source)
    result.assert_outcomes(**outcomes)
    if lines:
        result.stdout.fnmatch_lines(lines)


def test_fixtures_of_the_session_are_torn_down_by_it_once(pytester):
    # A module fixture the session set up is used by the child and torn down
    # by the session when the next module begins; the child never tears it down.
    pytester.makeconftest("""
        import os
        import pytest

        @pytest.fixture(scope="module")
        def shared():
            print(f"SETUP {os.getpid()}")
            yield "shared"
            print(f"TEARDOWN {os.getpid()}")
    """)
    pytester.makepyfile(test_a="""
        import os
        session_pid = []

        def test_in_session(shared):
            session_pid.append(os.getpid())

        def test_in_child(shared, machine):
            assert shared == "shared" and os.getppid() == session_pid[0]
    """, test_b="""
        def test_next_module():
            pass
    """)
    result = pytester.runpytest_subprocess(*PLUGIN, "-s", timeout=300)
    result.assert_outcomes(passed=3)
    output = result.stdout.str()
    setups = [line for line in output.splitlines() if "SETUP" in line]
    teardowns = [line for line in output.splitlines() if "TEARDOWN" in line]
    assert len(setups) == 1 and len(teardowns) == 1
    assert setups[0].split("SETUP ")[1].split()[0] == teardowns[0].split("TEARDOWN ")[1].split()[0]


def test_a_session_machine_stays_with_the_session(pytester):
    # A machine made by the pytest process belongs to it: a test forked for
    # a process of its own gets a clear error from every use of it, never a
    # hang or a stop of the session's machine, and its own machines work.
    pytester.makeconftest("""
        import pytest
        from nimbrava import Machine

        @pytest.fixture(scope="session")
        def shared():
            with Machine() as m:
                yield m
    """)
    pytester.makepyfile("""
        import pytest
        from nimbrava import NimbravaError

        USES = {
            "running": lambda m: m.running, "status": lambda m: m.status, "stats": lambda m: m.stats(),
            "stop": lambda m: m.stop(), "start": lambda m: m.start(), "wait": lambda m: m.wait(0),
            "read": lambda m: m.read(), "expect": lambda m: m.expect("# ", timeout=0),
            "write": lambda m: m.write("uname\\r"), "sendline": lambda m: m.sendline("uname"),
            "with": lambda m: m.__enter__(),
        }

        def test_the_session_sets_it_up(shared):
            assert shared.expect("# ").group() == b"# "

        @pytest.mark.parametrize("use", sorted(USES))
        def test_a_forked_test_cannot_use_it(shared, machine, use):
            with pytest.raises(NimbravaError, match="belongs to process"):
                USES[use](shared)
            assert "belongs to process" not in repr(shared)
            assert machine.expect("# ").group() == b"# "

        def test_the_session_machine_still_answers(shared):
            assert shared.running
            shared.sendline("uname")
            assert shared.expect(r"Linux \\S+").group() == b"Linux nimbrava-microvm"
    """)
    # A forked stop used to hang on the session's worker: the run is bounded.
    result = pytester.runpytest_subprocess(*PLUGIN, "-rA", timeout=60)
    result.assert_outcomes(passed=13)


def test_the_linux_fixture_is_skipped_with_its_reason_when_no_kernel_is_named(pytester, monkeypatch):
    monkeypatch.delenv("NIMBRAVA_KERNEL", raising=False)
    monkeypatch.delenv("NIMBRAVA_INITRD", raising=False)
    result = run(pytester, """
        def test_shell(linux):
            raise AssertionError("never reached without a kernel")
    """)
    result.assert_outcomes(skipped=1)
    result.stdout.fnmatch_lines(["*no Linux kernel for the `linux` fixture: give --nimbrava-kernel*NIMBRAVA_KERNEL*"])


def test_the_linux_fixture_boots_the_kernel_it_is_given(pytester, tmp_path):
    # A file that is no kernel gives the built-in guest, whose console
    # answers no shell command: the fixture's boot runs out of its time
    # limit, so it was tried with the options' kernel.
    kernel = tmp_path / "not-a-kernel"
    kernel.write_bytes(b"x" * 2048)
    result = run(pytester, """
        def test_shell(linux):
            pass
    """, f"--nimbrava-kernel={kernel}", "--nimbrava-boot-timeout=1", "--nimbrava-memory=32")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*nimbrava.errors.Timeout*within 1.0 s*"])
