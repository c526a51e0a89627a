#!/usr/bin/env bash
# Builds the release packages:
#   build-package/tessaloom_<version>_<arch>.deb   the Linux programs, man pages
#       and completion as a Debian package, built with the installed layout
#       (TL_INSTALLED_LAYOUT: tessaloom-zip logs into ~/.local/state/tessaloom/,
#       tessaloom writes its archive and log into the current folder, nothing
#       lands beside the executables) and checked before it is packed
#       (tests/scripts/install_test.sh: what the installation holds and where
#       its tools write); install it as root with
#       apt-get install ./build-package/tessaloom_*.deb   (or dpkg -i)
#       and as another user with sudo apt-get install ./build-package/tessaloom_*.deb
#   build-package/tessaloom-<version>-win64.zip    tessaloom.exe and
#       tessaloom-zip.exe (64-bit Windows, statically linked: nothing else to
#       carry), README.md, LICENSE and the licences of the libraries linked in
#   build-package/tessaloom-<version>-win32.zip    the same for 32-bit Windows
#
#   scripts/package.sh          both (the Debian package and the win64 archive)
#   scripts/package.sh deb      the Debian package only
#   scripts/package.sh win64    the 64-bit Windows archive only
#   scripts/package.sh win32    the 32-bit Windows archive only (sets up the
#                               32-bit build's packages and libraries when
#                               missing)
#
# The Windows programs are cross-built by scripts/windows.sh (Release, no
# tests; warnings are not errors there, as in the Debian package: GCC 12 at
# -O3 warns falsely on std::string) in build-package/windows/ (32 bits:
# build-package/windows32/), with the libraries it keeps in
# build-windows/deps/ (32 bits: build-windows32/deps/; built there when
# missing).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

what=${1:-all}
case "$what" in
  all|deb|win64|win32) ;;
  *) echo "usage: scripts/package.sh [all|deb|win64|win32]" >&2; exit 2 ;;
esac

build=${TL_PACKAGE_BUILD:-build-package}
[[ "$build" = /* ]] || build="$root/$build"
version=$(sed -nE 's/^project\(tessaloom VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }

if [[ "$what" = all || "$what" = deb ]]; then
  scripts/deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSALOOM_TESTS=OFF -DTL_BUILD_BENCH=OFF \
    -DTL_INSTALLED_LAYOUT=ON >/dev/null
  cmake --build "$build" -j "$(nproc)"
  tests/scripts/install_test.sh "$build"
  (cd "$build" && cpack -G DEB)
  ls -l "$build"/*.deb
fi

# windows_zip ARCH SUFFIX WINBUILD DEPS: the Windows archive of one
# architecture (x86_64 win64, i686 win32).
windows_zip() {
  local arch=$1 suffix=$2 winbuild=$3 deps=$4
  TL_WINDOWS_ARCH="$arch" TL_WINDOWS_BUILD="$winbuild" TL_WINDOWS_DEPS="$deps" \
    TL_WINDOWS_BUILD_TYPE=Release TL_WINDOWS_CMAKE_ARGS="-DTESSALOOM_TESTS=OFF -DTL_WERROR=OFF" \
    TL_WINDOWS_JOBS="${TL_WINDOWS_JOBS:-$(nproc)}" scripts/windows.sh build
  local triple=$arch-w64-mingw32
  local name="tessaloom-$version-$suffix"
  local stage
  stage="$build/$name"
  rm -rf "$stage" "$build/$name.zip"
  mkdir -p "$stage"
  for exe in tessaloom.exe tessaloom-zip.exe; do
    $triple-strip -o "$stage/$exe" "$winbuild/$exe"
    # Only DLLs that every Windows has: anything else would have to be carried.
    dlls=$($triple-objdump -p "$stage/$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    for dll in $dlls; do
      case "$dll" in
        kernel32.dll|user32.dll|advapi32.dll|shell32.dll|winmm.dll|msvcrt.dll) ;;
        *) echo "package.sh: $exe needs $dll, which Windows does not bring" >&2; exit 1 ;;
      esac
    done
  done
  cp README.md LICENSE "$stage/"
  # The libraries linked into the programs, each with its own licence.
  {
    echo "Tessaloom for Windows links these libraries statically. Their licences follow."
    notice() {
      printf '\n\n==== %s ====\n\n' "$1"
      cat "$2"
    }
    notice "libarchive ($(basename "$(find "$deps/src" -maxdepth 1 -type d -name 'libarchive-[0-9]*' | sort | tail -1)"))" \
      "$(find "$deps/src" -maxdepth 2 -path '*/libarchive-[0-9]*/COPYING' | sort | tail -1)"
    notice "PCRE2 ($(basename "$(find "$deps/src" -maxdepth 1 -type d -name 'pcre2-[0-9]*' | sort | tail -1)"))" \
      "$(find "$deps/src" -maxdepth 2 -path '*/pcre2-[0-9]*/LICENCE' | sort | tail -1)"
    printf '\n\n==== zlib ====\n\n'
    sed -n '/^\/\* zlib.h/,/^\*\//p' "/usr/$triple/include/zlib.h" | sed '1d;$d'
    notice "MinGW-w64 runtime and winpthreads" /usr/share/doc/mingw-w64-$(tr _ - <<<"$arch")-dev/copyright
    notice "GCC runtime libraries (libgcc, libstdc++)" /usr/share/doc/gcc-mingw-w64-$(tr _ - <<<"$arch")-posix-runtime/copyright
  } >"$stage/THIRD-PARTY-LICENSES.txt"
  # Names as Windows users expect them inside the archive: one folder.
  (cd "$build" && python3 - "$name" <<'PY'
import os, sys, zipfile
name = sys.argv[1]
with zipfile.ZipFile(name + ".zip", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for entry in sorted(os.listdir(name)):
        z.write(os.path.join(name, entry), name + "/" + entry)
PY
  )
  rm -rf "$stage"
  unzip -tq "$build/$name.zip"
  ls -l "$build/$name.zip"
}

if [[ "$what" = all || "$what" = win64 ]]; then
  windows_zip x86_64 win64 "$build/windows" "${TL_WINDOWS_DEPS:-$root/build-windows/deps}"
fi
# The 32-bit archive only when asked for: its packages are no part of the
# default set-up (scripts/test.sh and CI make the other two).
if [[ "$what" = win32 ]]; then
  windows_zip i686 win32 "$build/windows32" "${TL_WINDOWS32_DEPS:-$root/build-windows32/deps}"
fi
