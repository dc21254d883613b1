"""The configuration text a machine is created from.

The library finds each key by a plain search for it in double quotes and
takes a string value up to the next double quote, with no escapes, keeping at
most what its record holds.  So a value with a double quote, or one longer
than its record, would reach the library changed: such values are refused
here instead.  A NUL byte would end the whole text early.
"""
import os

# Bytes the library keeps of each string (its record less the closing NUL).
PATH_MAX = 511
CMDLINE_MAX = 2047
# Beyond this many MiB the guest RAM size in bytes would not fit in 64 bits.
MEMORY_MB_MAX = ((1 << 64) - 1) >> 20


def _path_bytes(name, value):
    try:
        return os.fsencode(os.fspath(value))
    except TypeError:
        raise TypeError(f"{name} must be a path (str, bytes or os.PathLike), not {type(value).__name__}") from None


def _text_bytes(name, value):
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise TypeError(f"{name} must be str or bytes, not {type(value).__name__}")


def _checked(name, value, limit):
    if b'"' in value:
        raise ValueError(f"{name} must not contain a double quote (the configuration text has no escapes)")
    if b"\0" in value:
        raise ValueError(f"{name} must not contain a NUL byte")
    if limit is not None and len(value) > limit:
        raise ValueError(f"{name} is longer than {limit} bytes (the library would cut it short)")
    return value


def configuration_text(memory_mb=64, kernel=None, cmdline=None, initrd=None, platform=None, disk=None,
                       backend=None, disk_readonly=False, jit=True):
    """The text for vm_create, as bytes.  Raises ValueError for a value the
    text cannot carry as given, TypeError for a value of the wrong kind."""
    if isinstance(memory_mb, bool) or not isinstance(memory_mb, int):
        raise TypeError(f"memory_mb must be an int, not {type(memory_mb).__name__}")
    if not 0 <= memory_mb <= MEMORY_MB_MAX:
        raise ValueError(f"memory_mb must be a whole number of MiB from 0 to {MEMORY_MB_MAX}, not {memory_mb}")
    members = [b'"memory_mb":%d' % memory_mb]
    strings = [
        ("kernel_path", kernel, _path_bytes, PATH_MAX, "kernel"),
        ("initrd_path", initrd, _path_bytes, PATH_MAX, "initrd"),
        ("cmdline", cmdline, _text_bytes, CMDLINE_MAX, "cmdline"),
        ("disk_path", disk, _path_bytes, PATH_MAX, "disk"),
        ("platform", platform, _text_bytes, None, "platform"),
        ("backend", backend, _text_bytes, None, "backend"),
    ]
    for key, value, to_bytes, limit, name in strings:
        if value is not None:
            members.append(b'"%s":"%s"' % (key.encode(), _checked(name, to_bytes(name, value), limit)))
    if not isinstance(disk_readonly, bool):
        raise TypeError(f"disk_readonly must be a bool, not {type(disk_readonly).__name__}")
    if disk_readonly:
        if disk is None:
            raise ValueError("disk_readonly needs a disk")
        members.append(b'"disk_readonly":true')
    if not isinstance(jit, bool):
        raise TypeError(f"jit must be a bool, not {type(jit).__name__}")
    if not jit:
        members.append(b'"jit":false')
    return b"{" + b",".join(members) + b"}"
