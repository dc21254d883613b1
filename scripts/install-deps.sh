#!/usr/bin/env bash
# Installs the Debian packages a step needs when they are missing:
#   build  what building the library and the runner needs
#   test   also what the test suite needs
#   ci     also the sanitizer, fuzzing and valgrind runs, and the real
#          kernel's boot (its source, the tools that build it, busybox)
# Without root or apt-get it only names what is missing.
set -euo pipefail
level=${1:-build}

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
# Debian's Python packages go to its own interpreter, whatever python3 comes
# first on the path (pyenv, a virtual environment).
debian_python_has() { [ -x /usr/bin/python3 ] && /usr/bin/python3 -c "import $1" 2>/dev/null; }
have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd make || need+=(make)
have_cmd ninja || need+=(ninja-build)
[ -f /usr/include/linux/kvm.h ] || need+=(linux-libc-dev)
if [ "$level" != build ]; then
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  have_cmd cpio || need+=(cpio)
  have_cmd pkg-config || need+=(pkg-config)
  have_cmd python3 || need+=(python3)
  # The Python package's tests, and its installation into a virtual environment.
  debian_python_has pytest || need+=(python3-pytest)
  debian_python_has ensurepip || need+=(python3-venv)
  debian_python_has pip || need+=(python3-pip)
  debian_python_has setuptools || need+=(python3-setuptools)
  debian_python_has wheel || need+=(python3-wheel)
  have_cmd unshare || need+=(util-linux)
  have_cmd dpkg-deb || need+=(dpkg)
  have_cmd valgrind || need+=(valgrind)
fi
if [ "$level" = ci ]; then
  have_cmd clang++ || need+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
  [ -f /usr/src/linux-source-6.1.tar.xz ] || need+=(linux-source-6.1)
  have_cmd flex || need+=(flex)
  have_cmd bison || need+=(bison)
  have_cmd bc || need+=(bc)
  have_cmd lz4 || need+=(lz4)
  have_cmd xz || need+=(xz-utils)
  [ -f /usr/include/gelf.h ] || need+=(libelf-dev)
  # The guest's ext2 disk in the Python real-kernel test: mke2fs -d, debugfs.
  have_cmd mke2fs || need+=(e2fsprogs)
  # The dynamic busybox package installs the same path.
  { [ -x /bin/busybox ] && ! readelf -l /bin/busybox 2>/dev/null | grep -q INTERP; } || need+=(busybox-static)
fi
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && have_cmd apt-get; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
else
  echo "missing packages: ${need[*]} (install them, e.g. sudo apt-get install ${need[*]})" >&2
  [ "$level" = build ] && exit 1
  exit 0
fi
