#!/usr/bin/env bash
# The kernel of the VM tests (tests/vm): Debian's linux-image-6.1.0-*-amd64-
# unsigned, the newest that the package lists offer, downloaded with
# apt-get and unpacked with dpkg-deb into build/vm, never installed. Kept
# there are the kernel image (build/vm/kernel/vmlinuz) and the modules the
# VM loads with what they need (virtio, 9p, netfs, fscache, overlay), in
# build/vm/kernel/modules; the name of the package in build/vm/kernel/package.
# Run by scripts/setup.sh; does nothing when that kernel is there already.
set -euo pipefail
cd "$(dirname "$0")/.."
target=build/vm/kernel

newest() {
  apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64-unsigned$' 2>/dev/null |
    awk '{print $1}' | sort -V -r
}

candidates=$(newest)
if [ -z "$candidates" ] && [ ! -f "$target/package" ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  candidates=$(newest)
fi
if [ -f "$target/package" ] && [ -f "$target/vmlinuz" ]; then
  # The kernel in place serves until a newer one is offered.
  if [ -z "$candidates" ] || [ "$(head -n1 <<<"$candidates")" = "$(cat "$target/package")" ]; then
    exit 0
  fi
fi
[ -n "$candidates" ] || { echo "vm-kernel: no linux-image-6.1.0-*-amd64-unsigned offered" >&2; exit 1; }

work=build/vm/download
rm -rf "$work"
mkdir -p "$work"
package=""
for candidate in $candidates; do
  if (cd "$work" && apt-get download -q "$candidate" >/dev/null 2>&1); then
    package=$candidate
    break
  fi
done
[ -n "$package" ] || { echo "vm-kernel: none of the kernel packages could be downloaded" >&2; exit 1; }

echo "vm-kernel: extracting $package into $target"
dpkg-deb -x "$work"/"$package"_*.deb "$work/root"
rm -rf "$target"
mkdir -p "$target/modules"
cp "$work"/root/boot/vmlinuz-* "$target/vmlinuz"
modules=$(echo "$work"/root/lib/modules/*/kernel)
for folder in drivers/virtio net/9p fs/9p fs/netfs fs/fscache fs/overlayfs; do
  find "$modules/$folder" -name '*.ko' -exec cp {} "$target/modules/" \;
done
echo "$package" > "$target/package"
rm -rf "$work"
