#!/usr/bin/env bash
# Fetches the newest Debian 6.1 kernel of a flavour that the package lists
# name (linux-image-6.1.0-N-FLAVOUR, by apt-cache search), with apt-get
# download, and keeps its vmlinuz under OUT/PACKAGE (dpkg-deb -x), with the
# package's modules in OUT/PACKAGE/modules (its lib/modules/RELEASE, and the
# modules.dep that the package leaves to its installation, made here with
# busybox depmod or kmod's), once: a later run reuses them while the lists
# name the same package.
#
#   tests/linux/fetch_debian_kernel.sh OUT [FLAVOUR]    FLAVOUR: cloud-amd64 (default), amd64
#
# Prints the vmlinuz's path.  Exits 2 with the reason on standard error
# when it cannot: no apt here, no such package in the lists, or no access
# to the package archive.
set -euo pipefail
out=$1
flavour=${2:-cloud-amd64}
skip() { echo "fetch_debian_kernel: $*" >&2; exit 2; }

for tool in apt-cache apt-get dpkg-deb; do
  command -v "$tool" >/dev/null 2>&1 || skip "no $tool here"
done
package=$(apt-cache search --names-only "^linux-image-6\.1\.0-[0-9]+-${flavour}\$" 2>/dev/null |
          awk '{ print $1 }' | sort -V | tail -n 1)
[ -n "$package" ] || skip "the package lists name no linux-image-6.1.0-N-$flavour (run apt-get update)"
release=${package#linux-image-}
kernel=$out/$package/vmlinuz-$release
modules=$out/$package/modules
if [ ! -s "$kernel" ] || [ ! -d "$modules/kernel" ]; then
  mkdir -p "$out"
  work=$(mktemp -d "$out/.fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # apt-get download is quiet about where it failed unless asked.
  if ! (cd "$work" && timeout 900 apt-get download -q "$package") >"$work/log" 2>&1; then
    skip "apt-get download $package failed: $(grep -E '^(E|Err):' "$work/log" | tail -n 1)"
  fi
  dpkg-deb -x "$work"/*.deb "$work/unpacked"
  [ -s "$work/unpacked/boot/vmlinuz-$release" ] || skip "$package holds no boot/vmlinuz-$release"
  # Older releases of this flavour (and no other flavour) are of no further use.
  for old in "$out"/linux-image-6.1.0-*; do
    [[ $(basename "$old") =~ ^linux-image-6\.1\.0-[0-9]+-${flavour}$ ]] && rm -rf "$old"
  done
  rm -rf "$out/$package"
  mkdir -p "$out/$package"
  [ -d "$work/unpacked/lib/modules/$release/kernel" ] && mv "$work/unpacked/lib/modules/$release" "$modules"
  mv "$work/unpacked/boot/vmlinuz-$release" "$kernel"
fi
# depmod writes modules.dep under BASE/lib/modules/RELEASE: a link gives it that shape.
if [ -d "$modules/kernel" ] && [ ! -s "$modules/modules.dep" ]; then
  base=$(mktemp -d "$out/.depmod.XXXXXX")
  mkdir -p "$base/lib/modules"
  ln -s "$(cd "$modules" && pwd)" "$base/lib/modules/$release"
  if command -v busybox >/dev/null 2>&1 && busybox depmod -b "$base" "$release" 2>/dev/null; then :
  elif command -v depmod >/dev/null 2>&1 && depmod -b "$base" "$release" 2>/dev/null; then :
  else echo "fetch_debian_kernel: no depmod here (busybox or kmod): $package's modules have no modules.dep" >&2
  fi
  rm -rf "$base"
fi
echo "$kernel"
