#!/usr/bin/env bash
# Packs a gzip'd cpio initramfs: Debian's static busybox with a link for
# each of its applets, and tests/linux/init as /init.
#
#   tests/linux/build_initramfs.sh [OUT_DIR [MODULES]]      (default: build/linux)
#
# Leaves OUT_DIR/initramfs.cpio.gz and prints its path as the last line.
# With MODULES, a distribution kernel's module tree with its modules.dep (as
# tests/linux/fetch_debian_kernel.sh leaves it in PACKAGE/modules), the
# archive is OUT_DIR/initramfs-PACKAGE.cpio.gz and carries the virtio PCI and
# virtio block drivers with every module they depend on, and the order
# /init loads them in (/etc/modules.order), so that kernel finds the disk.
# The archive is written by the kernel's own gen_init_cpio (from the source
# tree tests/linux/build_kernel.sh unpacked into OUT_DIR), which takes owners
# and device nodes from a list, so no root rights and no mknod are needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-build/linux}
modules=${2:-}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# The drivers a virtio disk on PCI needs; their dependencies come from modules.dep.
wanted_modules="virtio_pci virtio_blk"
busybox=/bin/busybox
generator_source=$out/linux-source-6.1/usr/gen_init_cpio.c
generator=$out/gen_init_cpio

# Debian's dynamic busybox installs the same path; it would find no C
# library in the initramfs.
[ -x "$busybox" ] && ! readelf -l "$busybox" | grep -q INTERP ||
  { echo "build_initramfs: $busybox is missing or not static (apt-get install busybox-static)" >&2; exit 1; }
[ -r "$generator_source" ] || { echo "build_initramfs: run tests/linux/build_kernel.sh $out first" >&2; exit 1; }
[ "$generator" -nt "$generator_source" ] || cc -O2 -o "$generator" "$generator_source"

archive=$out/initramfs.cpio.gz
module_order=()
if [ -n "$modules" ]; then
  dep=$modules/modules.dep
  [ -s "$dep" ] || { echo "build_initramfs: $dep is missing (tests/linux/fetch_debian_kernel.sh makes it)" >&2; exit 1; }
  archive=$out/initramfs-$(basename "$(cd "$modules/.." && pwd)").cpio.gz
  declare -A placed=()
  # Each line of modules.dep names a module and everything it needs: a
  # module is placed after all of those, each of them after its own.
  place() {
    local path=$1 line dependency
    [ -z "${placed[$path]:-}" ] || return 0
    line=$(grep -m 1 -F "$path:" "$dep" | grep -m 1 "^$path:") ||
      { echo "build_initramfs: $path is not in $dep" >&2; exit 1; }
    placed[$path]=1
    for dependency in ${line#*:}; do place "$dependency"; done
    module_order+=("$path")
  }
  for name in $wanted_modules; do
    path=$(grep -m 1 -E "(^|/)$name\.ko(\.[a-z]+)?:" "$dep" | cut -d: -f1) ||
      { echo "build_initramfs: no module $name in $dep" >&2; exit 1; }
    place "$path"
  done
  for path in "${module_order[@]}"; do echo "/lib/modules/$(basename "$path")"; done >"$out/modules.order"
fi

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
  if [ ${#module_order[@]} -gt 0 ]; then
    echo "dir /lib 0755 0 0"
    echo "dir /lib/modules 0755 0 0"
    for path in "${module_order[@]}"; do echo "file /lib/modules/$(basename "$path") $modules/$path 0644 0 0"; done
    echo "dir /etc 0755 0 0"
    echo "file /etc/modules.order $out/modules.order 0644 0 0"
  fi
} >"$list"
# A fixed time stamp: the same inputs give the same archive.
"$generator" -t 0 "$list" | gzip -9 -n >"$archive.new"
mv "$archive.new" "$archive"
echo "$archive"
