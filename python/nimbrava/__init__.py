"""Run small virtual machines of libnimbrava-vm and talk to their consoles.

    from nimbrava import Machine
    with Machine() as m:
        m.expect("# ")
        m.sendline("uname")
        print(m.expect(r"Linux \\S+"))

The package uses the C library through ctypes; see load_library() for where
it looks for it.  A process can create at most MAX_VMS (32) machines.
"""
from ._library import library as _library
from ._library import load_library
from .errors import NimbravaError, Stopped, Timeout
from .machine import Machine

__all__ = ["Machine", "NimbravaError", "Timeout", "Stopped", "MAX_VMS", "hypervisor_available", "version",
           "load_library"]
__version__ = "1.0.0"

MAX_VMS = 32


def hypervisor_available():
    """True when /dev/kvm can run machines (else they run on the interpreter)."""
    return bool(_library().vm_hypervisor_available())


def version():
    """The library's version text."""
    return _library().vm_version().decode()
