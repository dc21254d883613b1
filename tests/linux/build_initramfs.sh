#!/usr/bin/env bash
# Packs a gzip'd cpio initramfs: Debian's static busybox with a link for
# each of its applets, and tests/linux/init as /init.
#
#   tests/linux/build_initramfs.sh [OUT_DIR]      (default: build/linux)
#
# Leaves OUT_DIR/initramfs.cpio.gz and prints its path as the last line.
# The archive is written by the kernel's own gen_init_cpio (from the source
# tree tests/linux/build_kernel.sh unpacked into OUT_DIR), which takes owners
# and device nodes from a list, so no root rights and no mknod are needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-build/linux}
mkdir -p "$out"
out=$(cd "$out" && pwd)
busybox=/bin/busybox
generator_source=$out/linux-source-6.1/usr/gen_init_cpio.c
generator=$out/gen_init_cpio

# Debian's dynamic busybox installs the same path; it would find no C
# library in the initramfs.
[ -x "$busybox" ] && ! readelf -l "$busybox" | grep -q INTERP ||
  { echo "build_initramfs: $busybox is missing or not static (apt-get install busybox-static)" >&2; exit 1; }
[ -r "$generator_source" ] || { echo "build_initramfs: run tests/linux/build_kernel.sh $out first" >&2; exit 1; }
[ "$generator" -nt "$generator_source" ] || cc -O2 -o "$generator" "$generator_source"

list=$out/initramfs.list
{
  echo "dir /dev 0755 0 0"
  # The kernel opens /dev/console for /init before anything is mounted.
  echo "nod /dev/console 0600 0 0 c 5 1"
  for d in /bin /proc /sys /root /tmp; do echo "dir $d 0755 0 0"; done
  echo "file /bin/busybox $busybox 0755 0 0"
  for applet in $("$busybox" --list); do
    [ "$applet" = busybox ] || echo "slink /bin/$applet busybox 0777 0 0"
  done
  echo "file /init $here/init 0755 0 0"
} >"$list"
# A fixed time stamp: the same inputs give the same archive.
"$generator" -t 0 "$list" | gzip -9 -n >"$out/initramfs.cpio.gz.new"
mv "$out/initramfs.cpio.gz.new" "$out/initramfs.cpio.gz"
echo "$out/initramfs.cpio.gz"
