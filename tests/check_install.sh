#!/bin/sh
# Checks that the library installs and links like a system library.
#
# Usage: check_install.sh MODE [LIBRARY]
#   pkg-config  install, move the tree, build examples/console.c with
#               pkg-config against it and run it
#   cmake       the same through find_package(nimbrava-vm 1.0) / nimbrava::vm
#   python      run examples/console.py against LIBRARY
#   python-package
#               install and move the tree, install the Python package into a
#               virtual environment, and run the README's example, a test
#               that uses the package's pytest fixture and python -m nimbrava
#               against the tree
#   deb         build the Debian package and check what it holds
# The project is built the way the calling build is, from the environment:
# NIMBRAVA_SOURCE_DIR (default: this script's project), NIMBRAVA_CC (cc),
# NIMBRAVA_CXX (c++), NIMBRAVA_BUILD_TYPE (RelWithDebInfo), NIMBRAVA_SANITIZE;
# NIMBRAVA_PYTHON (python3) is the interpreter the virtual environment is
# made from.
#
# Everything is built and installed under one fresh temporary directory
# (removed at the end), from a build tree of its own: the calling build tree
# is only read, so parallel runs cannot meet.  Exit 77 means skipped.
set -eu

mode=$1
library=${2:-}
src=${NIMBRAVA_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
cc=${NIMBRAVA_CC:-cc}
cxx=${NIMBRAVA_CXX:-c++}
build_type=${NIMBRAVA_BUILD_TYPE:-RelWithDebInfo}
sanitize=${NIMBRAVA_SANITIZE:-}

uname_line='uname: Linux nimbrava-microvm 6.8.0-nimbrava #1 SMP PREEMPT x86_64'

skip() {
    echo "skipped: $*"
    exit 77
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command with its output in a log that is shown only on failure.
quietly() {
    log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$*"
    fi
}

# What each check needs beyond a compiler and CMake.
case $mode in
pkg-config)
    command -v pkg-config >/dev/null 2>&1 || skip "pkg-config is not installed (Debian package pkg-config)"
    ;;
python)
    command -v python3 >/dev/null 2>&1 || skip "python3 is not installed (Debian package python3)"
    # An instrumented library cannot be loaded into an interpreter that does
    # not carry the sanitizer runtime.
    [ -z "$sanitize" ] || skip "the library is built with -fsanitize=$sanitize"
    ;;
python-package)
    python=${NIMBRAVA_PYTHON:-python3}
    command -v "$python" >/dev/null 2>&1 || skip "$python is not installed (Debian package python3)"
    [ -z "$sanitize" ] || skip "the library is built with -fsanitize=$sanitize"
    for module in ensurepip:python3-venv pip:python3-pip setuptools:python3-setuptools wheel:python3-wheel \
                  pytest:python3-pytest; do
        "$python" -c "import ${module%%:*}" 2>/dev/null ||
            skip "$python cannot import ${module%%:*} (Debian package ${module#*:})"
    done
    command -v pkg-config >/dev/null 2>&1 || skip "pkg-config is not installed (Debian package pkg-config)"
    ;;
deb)
    command -v dpkg-deb >/dev/null 2>&1 || skip "dpkg-deb is not installed (Debian package dpkg)"
    ;;
esac

san_flags=
[ -n "$sanitize" ] && san_flags="-fsanitize=$sanitize"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/nimbrava-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# A build tree of the project's own, as a user would make it.
build_project() {
    generator=
    command -v ninja >/dev/null 2>&1 && generator="-GNinja"
    quietly "$tmp/configure.log" cmake -S "$src" -B "$tmp/build" $generator \
        -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DNIMBRAVA_BUILD_TESTS=OFF -DNIMBRAVA_SANITIZE="$sanitize"
    quietly "$tmp/build.log" cmake --build "$tmp/build" -j 2
}

# Installs into a staging prefix, then moves the tree: whatever the
# installed files say about their location must follow them.
install_and_move() {
    build_project
    quietly "$tmp/install.log" cmake --install "$tmp/build" --prefix "$tmp/stage"
    mv "$tmp/stage" "$tmp/prefix"
    prefix=$tmp/prefix
    for f in include/nimbrava-vm.h lib/libnimbrava-vm.so.1.0.0 lib/pkgconfig/nimbrava-vm.pc \
             lib/cmake/nimbrava-vm/nimbrava-vm-config.cmake; do
        [ -e "$prefix/$f" ] || fail "$f was not installed"
    done
    [ "$(readlink "$prefix/lib/libnimbrava-vm.so.1")" = libnimbrava-vm.so.1.0.0 ] || fail "no .so.1 link"
    [ "$(readlink "$prefix/lib/libnimbrava-vm.so")" = libnimbrava-vm.so.1 ] || fail "no .so link"
    metadata_is_relocatable "$prefix/lib"
}

# The pkg-config and CMake files under LIBDIR must not name the build, source
# or staging tree.
metadata_is_relocatable() {
    if grep -rlF -e "$tmp" -e "$src" "$1/pkgconfig" "$1/cmake"; then
        fail "installed metadata names the build, source or staging tree (files above)"
    fi
}

# Runs a console program built against the installed tree and checks that
# the guest answered.
expect_uname_reply() {
    env -u LD_LIBRARY_PATH "$1" >"$tmp/console.out" 2>&1 || { cat "$tmp/console.out" >&2; fail "$1 failed"; }
    cat "$tmp/console.out"
    grep -qxF "$uname_line" "$tmp/console.out" || fail "no uname reply from $1"
}

case $mode in
pkg-config)
    install_and_move
    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
    [ "$(pkg-config --modversion nimbrava-vm)" = 1.0.0 ] || fail "pkg-config reports the wrong version"
    pkg-config --static --libs nimbrava-vm | grep -q -- -lpthread || fail "Libs.private lacks -lpthread"
    libdir=$(pkg-config --variable=libdir nimbrava-vm)
    # shellcheck disable=SC2046,SC2086 # pkg-config and the flags are separate words
    "$cc" $san_flags -std=c11 -Wall -Wextra -Werror -o "$tmp/console" "$src/examples/console.c" \
        $(pkg-config --cflags --libs nimbrava-vm) -Wl,-rpath,"$libdir" || fail "console.c did not build"
    expect_uname_reply "$tmp/console"
    ;;
cmake)
    install_and_move
    mkdir "$tmp/consumer"
    cat >"$tmp/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(console_consumer C)
find_package(nimbrava-vm ${WANT_VERSION} REQUIRED)
add_executable(console ${CONSOLE_SOURCE})
target_link_libraries(console PRIVATE nimbrava::vm)
EOF
    consumer() {
        cmake -S "$tmp/consumer" -B "$tmp/consumer-$1" -DWANT_VERSION="$1" \
            -DCONSOLE_SOURCE="$src/examples/console.c" -DCMAKE_C_COMPILER="$cc" \
            -DCMAKE_C_FLAGS="$san_flags" -DCMAKE_EXE_LINKER_FLAGS="$san_flags" \
            -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
            -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    }
    quietly "$tmp/consumer.log" consumer 1.0
    grep -qxF "nimbrava-vm_DIR:PATH=$prefix/lib/cmake/nimbrava-vm" "$tmp/consumer-1.0/CMakeCache.txt" ||
        fail "find_package found another nimbrava-vm than the installed tree"
    quietly "$tmp/consumer-build.log" cmake --build "$tmp/consumer-1.0"
    expect_uname_reply "$tmp/consumer-1.0/console"
    # Same major version only: 1.x neither satisfies 2.0 nor stands in for 0.9.
    for other in 2.0 0.9; do
        if consumer "$other" >"$tmp/consumer-$other.log" 2>&1; then
            fail "find_package(nimbrava-vm $other) accepted version 1.0.0"
        fi
    done
    ;;
python)
    NIMBRAVA_VM_LIBRARY=$library python3 "$src/examples/console.py" >"$tmp/console.out" 2>&1 ||
        { cat "$tmp/console.out" >&2; fail "console.py failed"; }
    cat "$tmp/console.out"
    grep -qxF "$uname_line" "$tmp/console.out" || fail "no uname reply from console.py"
    ;;
python-package)
    install_and_move
    # No package index here: the build backend comes from the system's own
    # packages (--system-site-packages) instead of an isolated download.
    quietly "$tmp/venv.log" "$python" -m venv --system-site-packages "$tmp/venv"
    cp -R "$src/python" "$tmp/package" # pip builds in the tree it is given
    quietly "$tmp/pip.log" "$tmp/venv/bin/pip" install --no-build-isolation --no-index "$tmp/package"
    mkdir "$tmp/run"
    cat >"$tmp/run/example.py" <<'EOF'
from nimbrava import Machine
with Machine() as m:
    m.expect("# ")
    m.sendline("uname")
    print(m.expect(r"Linux \S+"))
EOF
    cat >"$tmp/run/test_fixture.py" <<EOF
import nimbrava

def test_machine_fixture(machine):
    assert nimbrava.__file__.startswith("$tmp/venv/")
    machine.expect("# ")
    machine.sendline("uname")
    assert machine.expect(r"Linux \\S+").group() == b"Linux nimbrava-microvm"
EOF
    # The tree is off the loader's path: the library is found through
    # pkg-config.  The package imported is the installed one.
    in_venv() {
        (cd "$tmp/run" && env -u LD_LIBRARY_PATH -u NIMBRAVA_VM_LIBRARY -u PYTHONPATH -u PYTEST_DISABLE_PLUGIN_AUTOLOAD \
            PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "$@")
    }
    in_venv "$tmp/venv/bin/python" example.py >"$tmp/example.out" 2>&1 ||
        { cat "$tmp/example.out" >&2; fail "the README's example failed"; }
    cat "$tmp/example.out"
    grep -qxF "<re.Match object; span=(7, 29), match=b'Linux nimbrava-microvm'>" "$tmp/example.out" ||
        fail "the README's example printed no uname match"
    # The plugin comes in through its entry point: no -p option.
    quietly "$tmp/pytest.log" in_venv "$tmp/venv/bin/python" -m pytest -q -p no:cacheprovider test_fixture.py
    printf 'uname\rexit\r' | in_venv "$tmp/venv/bin/python" -m nimbrava >"$tmp/console.out" 2>&1 ||
        { cat "$tmp/console.out" >&2; fail "python -m nimbrava failed"; }
    grep -qF "${uname_line#uname: }" "$tmp/console.out" || fail "no uname reply from python -m nimbrava"
    ;;
deb)
    build_project
    # As `make package` does it.
    (cd "$tmp/build" && quietly "$tmp/cpack.log" cpack -G DEB)
    deb=
    for f in "$tmp"/build/nimbrava-vm_1.0.0_*.deb; do
        [ -e "$f" ] && deb=$f
    done
    [ -n "$deb" ] || fail "cpack made no nimbrava-vm_1.0.0_*.deb"
    [ "$(dpkg-deb -f "$deb" Package)" = nimbrava-vm ] || fail "wrong package name"
    [ "$(dpkg-deb -f "$deb" Version)" = 1.0.0 ] || fail "wrong package version"
    dpkg-deb -f "$deb" Depends | grep -q '^libc6' || fail "the package does not depend on libc6"
    [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "the package has no maintainer"
    dpkg-deb -c "$deb" | awk '{ print $6 }' >"$tmp/contents"
    cat "$tmp/contents"
    expected="./usr/include/nimbrava-vm.h
./usr/lib/libnimbrava-vm.so.1.0.0
./usr/lib/libnimbrava-vm.so.1
./usr/lib/libnimbrava-vm.so
./usr/lib/pkgconfig/nimbrava-vm.pc
./usr/lib/cmake/nimbrava-vm/nimbrava-vm-config.cmake
./usr/lib/cmake/nimbrava-vm/nimbrava-vm-config-version.cmake
./usr/lib/cmake/nimbrava-vm/nimbrava-vm-targets.cmake"
    if [ -f "$src/tools/CMakeLists.txt" ]; then
        expected="$expected
./usr/bin/nimbrava-run"
    fi
    echo "$expected" | while read -r path; do
        grep -qxF "$path" "$tmp/contents" || fail "the package lacks $path"
    done
    grep -v '^\./usr/' "$tmp/contents" | grep -v '^\./$' && fail "the package installs outside /usr"
    dpkg-deb -x "$deb" "$tmp/root"
    metadata_is_relocatable "$tmp/root/usr/lib"
    # The packaged pkg-config file resolves inside the unpacked tree.
    if command -v pkg-config >/dev/null 2>&1; then
        libdir=$(PKG_CONFIG_PATH=$tmp/root/usr/lib/pkgconfig pkg-config --variable=libdir nimbrava-vm)
        [ -e "$libdir/libnimbrava-vm.so.1" ] || fail "the packaged .pc points at $libdir"
    fi
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
