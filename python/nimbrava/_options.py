"""The options of `python -m nimbrava`: those of nimbrava-run, read and
checked as nimbrava-run reads and checks them, with the same messages, plus
--library."""
import os

from . import _kernel_image
from ._config import CMDLINE_MAX, MEMORY_MB_MAX, PATH_MAX
from ._usage import USAGE_OPTIONS  # the option lines both consoles share

DEFAULT_MEMORY_MB = "64"
TIMEOUT_S_MAX = ((1 << 64) - 1) // 1000

USAGE = """\
Usage: python -m nimbrava [OPTION]...
Boot a small virtual machine, copy standard input to its serial console and
the console to standard output until the guest powers off.

""" + USAGE_OPTIONS + """
Input is sent as it is, also from a terminal (nimbrava-run is the tool for
an interactive session); after its end the output is followed until the
guest powers off.

Exit status: 0 the guest powered off or reset; 1 the machine could not be
created or started, or failed (KVM could not run it, or the guest left its
RAM); 2 usage error; 3 the guest halted; 124 timeout; 128+N signal N.
"""

_TAKES_VALUE = {"--memory", "--kernel", "--initrd", "--cmdline", "--platform", "--backend", "--disk", "--config",
                "--timeout", "--library"}
_FLAGS = {"--stats", "--disk-readonly", "--help", "-h", "--version", "--no-jit"}
_MACHINE_OPTIONS = ("--memory", "--kernel", "--initrd", "--cmdline", "--platform", "--backend", "--disk")


class UsageError(Exception):
    """A message for standard error; the exit status is 2."""

    def __init__(self, what, detail=""):
        super().__init__(f"{what}{detail} (try --help)")


class Options:
    """What the command line asked for, checked.  `action` is "help",
    "version" or "run"."""

    def __init__(self):
        self.action = "run"
        self.given = {}
        self.stats = False
        self.disk_readonly = False
        self.memory_mb = 0
        self.timeout_s = 0
        self.pc_platform = False
        self.no_jit = False
        # The --kernel file as the loader will see it, when one is named.
        self.kernel_image = None

    def value(self, name):
        return self.given.get(name)

    def machine_keywords(self):
        """Machine's keywords for the options given (not with --config)."""
        return dict(memory_mb=self.memory_mb, kernel=self.value("--kernel"), initrd=self.value("--initrd"),
                    cmdline=self.value("--cmdline"), disk=self.value("--disk"), disk_readonly=self.disk_readonly,
                    platform="pc" if self.pc_platform else None, backend=self.value("--backend"),
                    jit=not self.no_jit)

    def config_text(self):
        """--config's text as the command line held it, or None."""
        text = self.value("--config")
        return None if text is None else os.fsencode(text)

    def runs_builtin_guest(self):
        """Whether the built-in guest runs for certain: no kernel named, or
        "builtin" (a --config text is not looked into)."""
        kernel = self.value("--kernel")
        return self.value("--config") is None and kernel in (None, "", "builtin")


def _whole_number(text, maximum):
    """Whole decimal numbers only: no sign, no spaces, no base prefix."""
    if not text or not all("0" <= ch <= "9" for ch in text):
        return None
    value = int(text)
    return value if value <= maximum else None


def _check_string(option, value, limit):
    if value is None:
        return
    if '"' in value:
        raise UsageError(option, " must not contain a double quote")
    if len(os.fsencode(value)) > limit:
        raise UsageError(option, f" is longer than {limit} bytes")


def _check(o):
    if o.value("--config") is not None and (any(o.value(name) is not None for name in _MACHINE_OPTIONS)
                                            or o.disk_readonly or o.no_jit):
        raise UsageError("--config", " cannot be combined with --memory, --kernel, --initrd, --cmdline, --platform,"
                                     " --backend, --disk, --disk-readonly or --no-jit")
    platform = o.value("--platform")
    if platform is not None and platform not in ("pc", "minimal"):
        raise UsageError("--platform wants pc or minimal, not ", platform)
    backend = o.value("--backend")
    if backend is not None and backend not in ("auto", "kvm", "interpreter"):
        raise UsageError("--backend wants auto, kvm or interpreter, not ", backend)
    kernel = o.value("--kernel")
    if platform is not None:
        o.pc_platform = platform == "pc"
    else:
        o.pc_platform = kernel not in (None, "", "builtin")
    # The minimal platform stores an initrd path and loads nothing.
    if o.value("--initrd") is not None and not o.pc_platform:
        raise UsageError("--initrd", " needs the pc platform (--kernel, or --platform pc)")
    # The minimal platform has no disk device: it would store the path only.
    if o.value("--disk") is not None and not o.pc_platform:
        raise UsageError("--disk", " needs the pc platform (--kernel, or --platform pc)")
    if o.disk_readonly and o.value("--disk") is None:
        raise UsageError("--disk-readonly", " needs --disk")
    memory_text = o.value("--memory")
    memory_mb = _whole_number(memory_text if memory_text is not None else DEFAULT_MEMORY_MB, MEMORY_MB_MAX)
    if memory_mb is None:
        raise UsageError("--memory wants a whole number of MiB, not ", memory_text)
    o.memory_mb = memory_mb
    timeout_text = o.value("--timeout")
    timeout_s = 0 if timeout_text is None else _whole_number(timeout_text, TIMEOUT_S_MAX)
    if timeout_s is None:
        raise UsageError("--timeout wants a whole number of seconds, not ", timeout_text)
    o.timeout_s = timeout_s
    _check_string("--kernel", kernel, PATH_MAX)
    _check_string("--initrd", o.value("--initrd"), PATH_MAX)
    _check_string("--cmdline", o.value("--cmdline"), CMDLINE_MAX)
    _check_string("--disk", o.value("--disk"), PATH_MAX)
    _check_kernel_memory(o)


def _check_kernel_memory(o):
    """A kernel the library would load but that cannot decompress itself in
    the guest RAM asked for starts and ends without a word: refused, with
    the least size that fits.  Guest RAM is never below 16 MiB."""
    kernel = o.value("--kernel")
    if o.value("--config") is not None or kernel in (None, "", "builtin"):
        return
    o.kernel_image = _kernel_image.inspect(kernel)
    if o.kernel_image.usable and max(o.memory_mb, 16) < o.kernel_image.min_memory_mb:
        raise UsageError("--memory ", f"{o.memory_mb} is below the {o.kernel_image.min_memory_mb} MiB this kernel "
                                      f"needs")


def kernel_warning(o):
    """What the library does quietly with the --kernel given, in words, or
    None."""
    image = o.kernel_image
    if image is None:
        return None
    if not image.usable:
        return f"warning: --kernel {o.value('--kernel')}: {image.why_not}; the built-in guest runs instead"
    if image.is_linux and not o.pc_platform:
        return ("warning: a Linux kernel needs --platform pc (the minimal platform has no interrupts, timer or "
                "CPUID table)")
    return None


def parse(argv):
    """The checked options; raises UsageError."""
    o = Options()
    i = 0
    while i < len(argv):
        arg = argv[i]
        if not arg.startswith("-"):
            raise UsageError("unexpected argument ", arg)
        name, value = arg, None
        if arg.startswith("--") and "=" in arg:
            name, value = arg.split("=", 1)
        if name in _FLAGS:
            if value is not None:
                raise UsageError("this option takes no value: ", name)
            if name in ("--help", "-h"):
                o.action = "help"
                return o
            if name == "--version":
                o.action = "version"
                return o
            if name == "--disk-readonly":
                o.disk_readonly = True
            elif name == "--no-jit":
                o.no_jit = True
            else:
                o.stats = True
        elif name in _TAKES_VALUE:
            if value is None:
                if i + 1 >= len(argv):
                    raise UsageError("missing value for ", name)
                i += 1
                value = argv[i]
            o.given[name] = value
        else:
            raise UsageError("unknown option ", arg)
        i += 1
    _check(o)
    return o
