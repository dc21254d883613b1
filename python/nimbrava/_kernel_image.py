"""What the console tools can tell about a --kernel file before the library
gets it (nimbrava-run's kernel_image.c, the same tests and words): the
library silently boots its built-in guest when an image cannot be used, and
a kernel needs enough guest RAM to decompress itself."""
import os
import stat
import struct

_SETUP_SECTS = 0x1F1
_SIGNATURE = 0x202
_VERSION = 0x206
_KERNEL_VERSION = 0x20E
_PREF_ADDRESS = 0x258
_INIT_SIZE = 0x260
_HEADER_END = 0x264
_SETUP_MAX = 256 * 512
_MIN_IMAGE_SIZE = 1025
_MAX_IMAGE_SIZE = 0xFFFFFFFF
_KERNEL_LOAD = 0x100000
_MIB = 1 << 20


class KernelImage:
    """usable, why_not (when not usable), min_memory_mb and is_linux (when
    usable)."""

    def __init__(self, usable, why_not="", min_memory_mb=0, is_linux=False):
        self.usable = usable
        self.why_not = why_not
        self.min_memory_mb = min_memory_mb
        self.is_linux = is_linux


def inspect(path):
    """Looks at the file at `path` as the library's loader does."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        return KernelImage(False, f"cannot open: {e.strerror}")
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return KernelImage(False, "not a regular file")
        header = os.pread(fd, _SETUP_MAX, 0)
    except OSError as e:
        return KernelImage(False, f"cannot open: {e.strerror}")
    finally:
        os.close(fd)
    size = st.st_size
    if size < _MIN_IMAGE_SIZE or len(header) < _HEADER_END:
        return KernelImage(False, "not a bzImage: too short for a boot header")
    if size > _MAX_IMAGE_SIZE:
        return KernelImage(False, "too large: 4 GiB or more")
    if header[_SIGNATURE:_SIGNATURE + 4] != b"HdrS":
        return KernelImage(False, "not a bzImage: no HdrS signature")
    version = struct.unpack_from("<H", header, _VERSION)[0]
    if version < 0x0200:
        return KernelImage(False, f"boot protocol {version >> 8}.{version & 0xFF:02d} is older than 2.00")
    setup_size = ((header[_SETUP_SECTS] or 4) + 1) * 512
    if size <= setup_size:
        return KernelImage(False, "not a bzImage: nothing after its setup area")
    # The loader wants the protected-mode part strictly below the end of RAM;
    # a kernel that names its decompressed size needs that much too.
    end = _KERNEL_LOAD + (size - setup_size) + 1
    if version >= 0x020A:
        pref = struct.unpack_from("<Q", header, _PREF_ADDRESS)[0]
        base = pref if _KERNEL_LOAD < pref < (1 << 40) else _KERNEL_LOAD
        end = max(end, base + struct.unpack_from("<I", header, _INIT_SIZE)[0])
    # Linux's setup header points at its version text, 0x200 bytes before
    # the offset it gives, inside the setup area.
    offset = struct.unpack_from("<H", header, _KERNEL_VERSION)[0]
    text = offset + 0x200
    is_linux = offset != 0 and text < min(setup_size, len(header)) and 0x30 <= header[text] <= 0x39
    return KernelImage(True, min_memory_mb=(end + _MIB - 1) // _MIB, is_linux=is_linux)
