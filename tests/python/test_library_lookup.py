"""Where the package finds the library, and what it says when it cannot.

Each case runs a fresh interpreter, since a process loads the library once.
"""
import os
import subprocess
import sys

import pytest

BUILT = os.environ.get("NIMBRAVA_VM_LIBRARY")
PRINT_VERSION = "import nimbrava; print(nimbrava.version())"

pytestmark = pytest.mark.skipif(not BUILT, reason="NIMBRAVA_VM_LIBRARY does not name the library under test")


def run_python(code, environment):
    env = {k: v for k, v in os.environ.items() if k not in ("NIMBRAVA_VM_LIBRARY", "PKG_CONFIG_PATH",
                                                              "PKG_CONFIG_LIBDIR", "LD_LIBRARY_PATH")}
    env.update(environment)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


def soname_is_on_the_loader_path():
    result = run_python("import ctypes; ctypes.CDLL('libnimbrava-vm.so.1')", {})
    return result.returncode == 0


def pc_file(directory, libdir):
    (directory / "nimbrava-vm.pc").write_text(
        f"libdir={libdir}\nName: nimbrava-vm\nDescription: test\nVersion: 1.0.0\nLibs: -L${{libdir}} -lnimbrava-vm\n")
    return str(directory)


def found(environment):
    result = run_python(PRINT_VERSION, environment)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.0.0\n"


def refused(environment, *words, code=PRINT_VERSION):
    result = run_python(code, environment)
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("nimbrava.errors.NimbravaError: "), result.stderr
    for word in words:
        assert word in last


def test_the_environment_variable_names_the_file():
    found({"NIMBRAVA_VM_LIBRARY": BUILT})


def test_an_explicit_path_comes_before_the_environment():
    result = run_python(f"import nimbrava; nimbrava.load_library({BUILT!r}); print(nimbrava.version())",
                        {"NIMBRAVA_VM_LIBRARY": "/nonexistent/libnimbrava-vm.so.1"})
    assert (result.returncode, result.stdout) == (0, "1.0.0\n"), result.stderr


# {NIMBRAVA_VM_LIBRARY, words the error holds, why}
NAMED_BUT_UNUSABLE = [
    ("/nonexistent/libnimbrava-vm.so.1", ["/nonexistent/libnimbrava-vm.so.1", "NIMBRAVA_VM_LIBRARY",
                                          "No such file"], "a file that does not exist"),
    (os.path.abspath(__file__), [os.path.abspath(__file__)], "a file that is no library"),
    ("libc.so.6", ["libc.so.6 is not the nimbrava-vm library", "vm_"], "a library that is another one"),
]


@pytest.mark.parametrize("named, words", [row[:2] for row in NAMED_BUT_UNUSABLE],
                         ids=[row[2] for row in NAMED_BUT_UNUSABLE])
def test_a_named_library_that_cannot_be_used_is_reported(named, words):
    refused({"NIMBRAVA_VM_LIBRARY": named}, *words)


def test_an_explicit_path_that_cannot_be_used_is_reported():
    refused({}, "/nonexistent/lib.so", "the path given",
            code="import nimbrava; nimbrava.load_library('/nonexistent/lib.so')")


needs_soname_absent = pytest.mark.skipif(soname_is_on_the_loader_path(),
                                         reason="libnimbrava-vm.so.1 is installed on the loader's path")


@needs_soname_absent
def test_pkg_config_names_the_directory(tmp_path):
    if subprocess.run(["sh", "-c", "command -v pkg-config"], capture_output=True).returncode != 0:
        pytest.skip("pkg-config is not installed")
    found({"PKG_CONFIG_LIBDIR": pc_file(tmp_path, os.path.dirname(os.path.abspath(BUILT)))})


@needs_soname_absent
def test_nothing_found_names_what_was_tried(tmp_path):
    if subprocess.run(["sh", "-c", "command -v pkg-config"], capture_output=True).returncode != 0:
        pytest.skip("pkg-config is not installed")
    empty = tmp_path / "empty"
    empty.mkdir()
    refused({"PKG_CONFIG_LIBDIR": str(empty)}, "libnimbrava-vm.so.1 on the loader's search path",
            "pkg-config --variable=libdir nimbrava-vm", "nimbrava-vm was not found", "NIMBRAVA_VM_LIBRARY")
    # A libdir without the library in it.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    refused({"PKG_CONFIG_LIBDIR": pc_file(tmp_path, str(elsewhere))},
            f"{elsewhere}/libnimbrava-vm.so.1, the libdir pkg-config names")


@needs_soname_absent
def test_nothing_found_without_pkg_config(tmp_path):
    refused({"PATH": str(tmp_path)}, "libnimbrava-vm.so.1 on the loader's search path", "pkg-config is not installed")
