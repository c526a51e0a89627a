#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# but only those that are missing (so a prepared machine needs no network).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libarchive-dev zlib1g-dev libpcre2-dev libisal-dev
  googletest libgtest-dev libgmock-dev
  zip unzip ziptool 7zip libarchive-tools python3 time groff-base
  isal strace
)
[[ "${TL_DEPS_EXTRA:-}" != "" ]] && packages+=(${TL_DEPS_EXTRA})

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
