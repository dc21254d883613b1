#!/usr/bin/env bash
# Builds a small Linux 6.1 bzImage from Debian's linux-source-6.1 package:
# `make tinyconfig` plus tests/linux/kernel.config.
#
#   tests/linux/build_kernel.sh [OUT_DIR]      (default: build/linux)
#
# Leaves OUT_DIR/bzImage and prints its path as the last line.  The source
# tree stays in OUT_DIR and a stamp records what the image was built from, so
# a second run with the same inputs reuses the image at once.  Parallelism
# follows nproc (or JOBS).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-build/linux}
mkdir -p "$out"
out=$(cd "$out" && pwd)
tarball=/usr/src/linux-source-6.1.tar.xz
fragment=$here/kernel.config
jobs=${JOBS:-$(nproc)}

for tool in gcc make flex bison bc lz4 xz; do
  command -v "$tool" >/dev/null || { echo "build_kernel: $tool is missing (scripts/install-deps.sh ci installs it)" >&2; exit 1; }
done
[ -r "$tarball" ] || { echo "build_kernel: $tarball is missing (apt-get install linux-source-6.1)" >&2; exit 1; }
[ -f /usr/include/gelf.h ] || { echo "build_kernel: libelf-dev is missing (objtool needs it)" >&2; exit 1; }

# What the image depends on: the packaged source's version, this script and
# the configuration fragment.
stamp_text="$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null || stat -c %Y "$tarball")
$(sha256sum "$0" "$fragment" | cut -d' ' -f1)"
if [ -f "$out/bzImage" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp_text" ]; then
  echo "build_kernel: reusing the image built before"
  echo "$out/bzImage"
  exit 0
fi

started=$(date +%s)
src=$out/linux-source-6.1
rm -rf "$src" "$out/bzImage" "$out/stamp"
echo "build_kernel: unpacking $tarball"
tar -xJf "$tarball" -C "$out"

# While it applies alternatives, the kernel checks its breakpoint handling
# with an int3.  A nested, software-assisted KVM (as on the machine this
# project is built on) answers a guest's int3 with KVM_EXIT_INTERNAL_ERROR
# instead of delivering the exception, which ends the run right there.  The
# check proves nothing about the machine, so the call is taken out.
selftest_call=$'^\tint3_selftest();$'
grep -q "$selftest_call" "$src/arch/x86/kernel/alternative.c" ||
  { echo "build_kernel: the int3_selftest call is not where it was expected" >&2; exit 1; }
sed -i "s|$selftest_call|\t(void)int3_selftest; /* not called: see tests/linux/build_kernel.sh */|" \
  "$src/arch/x86/kernel/alternative.c"

echo "build_kernel: configuring (tinyconfig + $(basename "$fragment"))"
# The fragment's lines override tinyconfig's on purpose; kconfig's notes
# saying so are kept out of the way and shown only on failure.
config_log=$out/config.log
{ make -C "$src" -s ARCH=x86_64 tinyconfig &&
  cat "$fragment" >>"$src/.config" &&
  make -C "$src" -s ARCH=x86_64 olddefconfig; } >"$config_log" 2>&1 ||
  { cat "$config_log" >&2; exit 1; }

# olddefconfig silently drops an option whose dependencies are not met: every
# line of the fragment must have survived.
missing=0
while IFS= read -r line; do
  case $line in
    CONFIG_*=*) grep -qx "$line" "$src/.config" || { echo "build_kernel: $line did not take" >&2; missing=1; } ;;
    "# CONFIG_"*" is not set")
      name=${line#\# }; name=${name%% *}
      if grep -q "^$name=" "$src/.config"; then echo "build_kernel: $name is still set" >&2; missing=1; fi ;;
  esac
done <"$fragment"
[ "$missing" -eq 0 ] || exit 1

echo "build_kernel: building with $jobs jobs"
make -C "$src" -s ARCH=x86_64 -j "$jobs" bzImage
cp "$src/arch/x86/boot/bzImage" "$out/bzImage"
printf '%s\n' "$stamp_text" >"$out/stamp"
echo "build_kernel: built in $(( $(date +%s) - started )) s"
echo "$out/bzImage"
