"""Finding and loading libnimbrava-vm, and the C signatures of its vm_ calls."""
import ctypes
import os
import subprocess
import threading

from .errors import NimbravaError

SONAME = "libnimbrava-vm.so.1"
ENVIRONMENT_VARIABLE = "NIMBRAVA_VM_LIBRARY"
PKG_CONFIG_QUERY = ["pkg-config", "--variable=libdir", "nimbrava-vm"]

_SIGNATURES = {
    "vm_version": ([], ctypes.c_char_p),
    "vm_last_error": ([], ctypes.c_char_p),
    "vm_hypervisor_available": ([], ctypes.c_int),
    "vm_create": ([ctypes.c_char_p], ctypes.c_int),
    "vm_start": ([ctypes.c_int], ctypes.c_int),
    "vm_stop": ([ctypes.c_int], ctypes.c_int),
    "vm_status": ([ctypes.c_int], ctypes.c_int),
    "vm_write_stdin": ([ctypes.c_int, ctypes.c_void_p, ctypes.c_int], ctypes.c_int),
    "vm_read_stdout": ([ctypes.c_int, ctypes.c_void_p, ctypes.c_int], ctypes.c_int),
    "vm_get_stats_json": ([ctypes.c_int], ctypes.c_char_p),
    "vm_event_fd": ([ctypes.c_int], ctypes.c_int),
}

_lock = threading.Lock()
_current = None


def _bind(path):
    """Opens `path` (a file or a name for the loader) and declares the calls.
    Raises OSError when it does not open, NimbravaError when it is some other
    library."""
    lib = ctypes.CDLL(path)
    for name, (argtypes, restype) in _SIGNATURES.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise NimbravaError(f"{path} is not the nimbrava-vm library: it has no {name}") from None
        function.argtypes = argtypes
        function.restype = restype
    lib.nimbrava_path = path
    return lib


def _pkg_config_libdir():
    """The directory pkg-config names for nimbrava-vm, or (None, why not)."""
    try:
        result = subprocess.run(PKG_CONFIG_QUERY[:1] + ["--print-errors"] + PKG_CONFIG_QUERY[1:],
                                capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        return None, "pkg-config is not installed"
    except (OSError, subprocess.SubprocessError) as e:
        return None, f"pkg-config failed: {e}"
    if result.returncode != 0:
        lines = result.stderr.strip().splitlines()
        return None, lines[0].rstrip(".") if lines else f"pkg-config exited with status {result.returncode}"
    libdir = result.stdout.strip()
    if not libdir:
        return None, "pkg-config names no libdir"
    return libdir, None


def _find(path):
    # A library named explicitly is the only one tried: quietly taking another
    # would run machines on a library the caller did not ask for.
    explicit = path if path is not None else os.environ.get(ENVIRONMENT_VARIABLE) or None
    if explicit is not None:
        source = "the path given" if path is not None else ENVIRONMENT_VARIABLE
        try:
            return _bind(os.fspath(explicit))
        except OSError as e:
            raise NimbravaError(f"cannot load the nimbrava-vm library {explicit} (from {source}): {e}") from None

    tried = []
    try:
        return _bind(SONAME)
    except OSError as e:
        tried.append(f"{SONAME} on the loader's search path ({e})")
    libdir, why_not = _pkg_config_libdir()
    if libdir is None:
        tried.append(f"`{' '.join(PKG_CONFIG_QUERY)}` ({why_not})")
    else:
        candidate = os.path.join(libdir, SONAME)
        try:
            return _bind(candidate)
        except OSError as e:
            tried.append(f"{candidate}, the libdir pkg-config names ({e})")
    raise NimbravaError("cannot find the nimbrava-vm library; tried " + "; then ".join(tried) +
                        f". Set {ENVIRONMENT_VARIABLE} to the library's path.")


def load_library(path=None):
    """Loads the library from `path`, or else from NIMBRAVA_VM_LIBRARY (a
    file named either way is the only one tried), or else as
    libnimbrava-vm.so.1 through the system loader, or else from the
    directory `pkg-config --variable=libdir nimbrava-vm` names, and makes it
    the library that machines created from now on use.  Returns the ctypes
    library; raises NimbravaError naming what was tried."""
    global _current
    with _lock:
        _current = _find(path)
        return _current


def library():
    """The library in use, found on first use as load_library() finds it."""
    global _current
    with _lock:
        if _current is None:
            _current = _find(None)
        return _current
