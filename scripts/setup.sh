#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian 12 machine: the host
# toolchain and test libraries, Debian's i686 mingw-w64 cross toolchain for
# the Windows build (and zlib for its archive tool), Wine (32-bit) to run the
# Windows binaries, clang-14 with libFuzzer and its sanitizers for the fuzz
# build, lld-14 (lld-link-14), with which clang-14 links a program of the
# MSVC world against the distribution's import libraries, and for the VM
# tests QEMU, a static busybox and a Debian kernel, which is downloaded and
# extracted into build/vm/kernel, never installed (scripts/vm-kernel.sh).
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake g++ binutils clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686 mingw-w64-i686-dev zlib1g-dev
  wine wine32:i386
  clang-14 libfuzzer-14-dev libclang-rt-14-dev lld-14
  qemu-system-x86 busybox-static
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exec bash "$(dirname "$0")/vm-kernel.sh"
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi

echo "setup: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
exec bash "$(dirname "$0")/vm-kernel.sh"
