#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and fetches the
# Zstandard source package into third_party/ through a private apt
# configuration, so the system's apt sources are never changed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
stamp="$top/build/.deps-ok"
[ -f "$stamp" ] && [ -d "$top/third_party/zstd/lib/decompress" ] && exit 0

packages=(
  build-essential cmake ninja-build python3 binutils
  libgtest-dev libgmock-dev libzstd-dev zstd
  qemu-system-x86 qemu-utils ovmf ovmf-ia32 seabios
  grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin grub-common xorriso mtools dosfstools
  sbsigntool efitools openssl kmod libssl-dev
  libzydis-dev libc6-i386 dpkg-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -d "$top/third_party/zstd/lib/decompress" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/etc/preferences.d" "$work/etc/sources.list.d"
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  cat >"$work/etc/sources.list" <<SRC
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main
SRC
  opts=(-o Dir::Etc::SourceList="$work/etc/sources.list" -o Dir::Etc::SourceParts="$work/etc/sources.list.d"
        -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o Dir::Etc::Preferences="$work/etc/preferences"
        -o Dir::Etc::PreferencesParts="$work/etc/preferences.d" -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq
  (cd "$work" && apt-get "${opts[@]}" source -qq --download-only libzstd)
  (cd "$work" && dpkg-source --no-check -x libzstd_*.dsc src >/dev/null)
  mkdir -p "$top/third_party/zstd"
  cp -r "$work/src/lib" "$top/third_party/zstd/"
  cp "$work/src/LICENSE" "$work/src/COPYING" "$top/third_party/zstd/" 2>/dev/null || true
  ls "$work"/libzstd_*.dsc | sed 's/.*libzstd_//; s/\.dsc$//' >"$top/third_party/zstd/VERSION"
fi
mkdir -p "$top/build"
touch "$stamp"
