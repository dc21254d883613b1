"""pytest fixtures that give each test fresh machines.

A process can create at most 32 machines in its lifetime, and a test run is
one process: a suite that makes a machine per test would fail from its 33rd
machine on.  So every test that uses `machine` or `make_machine` runs in a
child process forked for it alone.  The child runs the test's setup, call and
teardown and hands the reports to the parent, which logs them as if the test
had run in it; the child then exits, taking its machines with it.  Each such
test can therefore create up to 32 machines (fewer if the pytest process
created some itself before), and a test that crashes the process is reported
as failed without ending the run.

What this means for fixtures: fixtures the test asks for are set up in the
child and torn down there, at the end of the test, whatever their scope; a
fixture of wider scope that the parent had already set up (for tests that ran
in it) is used as the child's copy and left to the parent to tear down.
Changes the test makes to objects in memory do not reach the parent, nor do
warnings it raises (they are not in the summary), and pytest.exit() in such
a test fails it instead of ending the run.

Machines stay in the process that made them: a machine that a wider-scope
fixture made in the pytest process is the parent's, and in a test that runs
in a child every call to it raises NimbravaError (the child has the parent's
memory, not its machine's worker thread).  Make such a machine in the test,
or keep it to tests that use neither fixture.

The `linux` fixture is a started PC machine that boots the kernel and
initramfs named by --nimbrava-kernel and --nimbrava-initrd (or the
environment's NIMBRAVA_KERNEL and NIMBRAVA_INITRD), with --nimbrava-cmdline
(NIMBRAVA_CMDLINE, default "console=ttyS0"), --nimbrava-backend
(NIMBRAVA_BACKEND: auto, kvm or interpreter) and --nimbrava-memory
(NIMBRAVA_MEMORY, MiB, default 256), handed to the test once its shell
answers Machine.run("true") (--nimbrava-boot-timeout seconds,
NIMBRAVA_BOOT_TIMEOUT, default 300).  Without a kernel its tests are skipped,
saying how to give one.

The plugin is registered under the pytest11 entry point, so installing the
package enables it; `-p no:nimbrava` disables it.
"""
import marshal
import os
import signal
import sys
import traceback

import pytest
from _pytest.runner import runtestprotocol

from .machine import Machine

FORKING_FIXTURES = frozenset({"machine", "make_machine", "linux"})
# The `linux` fixture's settings: option, environment variable, default.
_LINUX_SETTINGS = (
    ("kernel", "NIMBRAVA_KERNEL", None),
    ("initrd", "NIMBRAVA_INITRD", None),
    ("cmdline", "NIMBRAVA_CMDLINE", "console=ttyS0"),
    ("backend", "NIMBRAVA_BACKEND", None),
    ("memory", "NIMBRAVA_MEMORY", "256"),
    ("boot-timeout", "NIMBRAVA_BOOT_TIMEOUT", "300"),
)


def pytest_addoption(parser):
    group = parser.getgroup("nimbrava", "the nimbrava `linux` fixture")
    for name, variable, default in _LINUX_SETTINGS:
        shown = f", default {default}" if default is not None else ""
        group.addoption(f"--nimbrava-{name}", dest=f"nimbrava_{name.replace('-', '_')}", default=None,
                        help=f"the `linux` fixture's {name} (or ${variable}{shown})")


def _linux_setting(config, name):
    for option, variable, default in _LINUX_SETTINGS:
        if option == name:
            given = config.getoption(f"nimbrava_{name.replace('-', '_')}")
            return given if given is not None else os.environ.get(variable) or default
    raise KeyError(name)
_CHILD_FAILED = 3


@pytest.fixture
def make_machine():
    """make_machine(start=True, **configuration) creates a Machine (with
    Machine's keywords: memory_mb, kernel, cmdline, initrd, platform, disk,
    backend, disk_readonly),
    starts it unless start=False, and returns it.  Every machine made is
    stopped after the test."""
    made = []

    def make(start=True, **configuration):
        m = Machine(**configuration)
        made.append(m)
        if start:
            m.start()
        return m

    yield make
    for m in made:
        m.stop()


@pytest.fixture
def machine(request, make_machine):
    """A started machine: the default one (built-in guest, 64 MiB), or the
    configuration dict given by indirect parametrization."""
    configuration = getattr(request, "param", None) or {}
    return make_machine(**configuration)


@pytest.fixture
def linux(request, make_machine):
    """A started PC machine booted to the shell of the kernel and initramfs
    the options or the environment name (see the module's text); its tests
    are skipped when no kernel is named."""
    config = request.config
    kernel = _linux_setting(config, "kernel")
    if not kernel:
        pytest.skip("no Linux kernel for the `linux` fixture: give --nimbrava-kernel and --nimbrava-initrd, "
                    "or set NIMBRAVA_KERNEL and NIMBRAVA_INITRD")
    machine = make_machine(memory_mb=int(_linux_setting(config, "memory")), kernel=kernel,
                           initrd=_linux_setting(config, "initrd"), cmdline=_linux_setting(config, "cmdline"),
                           platform="pc", backend=_linux_setting(config, "backend"))
    machine.run("true", timeout=float(_linux_setting(config, "boot-timeout")))
    return machine


def _wants_own_process(item):
    return not FORKING_FIXTURES.isdisjoint(getattr(item, "fixturenames", ()))


def _keep(request):
    pass


def _leave_parent_fixtures_alone(item):
    # What the parent set up before the fork stays the parent's to tear down:
    # the child's teardown must neither run the finalizers registered there
    # nor finish those fixtures (each use of a fixture registers its finish
    # again, so the finish itself is made a no-op in the child).
    session = item.session
    stack = getattr(session._setupstate, "stack", None)
    if isinstance(stack, dict):
        for node, entry in list(stack.items()):
            if isinstance(entry, tuple) and len(entry) == 2 and isinstance(entry[0], list):
                stack[node] = ([], entry[1])  # (finalizers, the setup's failure)
    definitions = getattr(getattr(session, "_fixturemanager", None), "_arg2fixturedefs", {})
    for same_name in definitions.values():
        for definition in same_name:
            if getattr(definition, "cached_result", None) is not None:
                definition.finish = _keep


def _child(item, pipe):
    status = 0
    try:
        _leave_parent_fixtures_alone(item)
        reports = runtestprotocol(item, log=False, nextitem=None)
        hook = item.config.hook
        # marshal, unlike JSON, keeps tuples tuples, as the report readers want.
        data = [hook.pytest_report_to_serializable(config=item.config, report=r) for r in reports]
        with os.fdopen(pipe, "wb") as out:
            out.write(marshal.dumps(data))
    except BaseException:
        traceback.print_exc()
        status = _CHILD_FAILED
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)


def _describe(wait_status):
    if os.WIFSIGNALED(wait_status):
        number = os.WTERMSIG(wait_status)
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = f"signal {number}"
        return f"was killed by {name}"
    return f"exited with status {os.waitstatus_to_exitcode(wait_status)}"


def _run_in_child(item):
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        _child(item, write_end)
    os.close(write_end)
    try:
        with os.fdopen(read_end, "rb") as pipe:
            data = pipe.read()
        _, wait_status = os.waitpid(pid, 0)
    except BaseException:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise
    if wait_status == 0 and data:
        hook = item.config.hook
        return [hook.pytest_report_from_serializable(config=item.config, data=d) for d in marshal.loads(data)]
    crash = f"the test's own process {_describe(wait_status)} before it reported"
    return [pytest.TestReport(nodeid=item.nodeid, location=item.location, keywords={k: 1 for k in item.keywords},
                              outcome="failed", when="call", longrepr=crash)]


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    if not _wants_own_process(item):
        return None
    ihook = item.ihook
    ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    for report in _run_in_child(item):
        ihook.pytest_runtest_logreport(report=report)
    # What the parent had set up for this test and the next one does not
    # need is torn down here, as after a test run in the parent.
    call = pytest.CallInfo.from_call(lambda: item.session._setupstate.teardown_exact(nextitem),
                                     when="teardown", reraise=(KeyboardInterrupt, pytest.exit.Exception))
    if call.excinfo is not None:
        ihook.pytest_runtest_logreport(report=ihook.pytest_runtest_makereport(item=item, call=call))
    ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
