#!/usr/bin/env bash
# The Windows build in one command: cross-compiled with MinGW-w64, statically
# linked, tested under Wine.
#
#   scripts/windows.sh          set up what is missing, then build into build-windows/
#   scripts/windows.sh test     the same, then run ctest there under Wine
#   scripts/windows.sh deps     only the libraries (build-windows/deps/)
#
# TL_WINDOWS_ARCH=i686 makes the same for 32-bit Windows in build-windows32/
# (its own libraries in build-windows32/deps/, its own 32-bit Wine prefix);
# the default, x86_64, is the 64-bit build in build-windows/.
#
# Set-up: the Debian packages (the cross compiler, zlib for MinGW, Wine) when
# missing; libarchive (zlib only) and PCRE2 (8- and 16-bit) from Debian's source
# packages, and GoogleTest from /usr/src/googletest, all built for
# x86_64-w64-mingw32 into build-windows/deps/. A library already built there
# (its stamp file present) is not built again; remove build-windows/deps to
# start over.
#
# Environment: TL_WINDOWS_ARCH (x86_64 or i686, default x86_64),
# TL_WINDOWS_BUILD (default build-windows, build-windows32 for i686), TL_WINDOWS_DEPS
# (default \$TL_WINDOWS_BUILD/deps), TL_WINDOWS_JOBS
# (default 6), TL_WINDOWS_CMAKE_ARGS (more configure arguments, split at
# blanks), TL_WINDOWS_TEST_JOBS (default 8), TL_WINDOWS_BUILD_TYPE
# (default RelWithDebInfo); extra arguments after "test" go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=${1:-build}
[[ $# -gt 0 ]] && shift
case "$mode" in
  build|test|deps) ;;
  *) echo "usage: scripts/windows.sh [build|test|deps] [ctest arguments]" >&2; exit 2 ;;
esac

arch=${TL_WINDOWS_ARCH:-x86_64}
case "$arch" in
  x86_64) default_build=build-windows ;;
  i686) default_build=build-windows32 ;;
  *) echo "windows.sh: TL_WINDOWS_ARCH must be x86_64 or i686, not $arch" >&2; exit 2 ;;
esac
build=${TL_WINDOWS_BUILD:-$default_build}
[[ "$build" = /* ]] || build="$root/$build"
deps=${TL_WINDOWS_DEPS:-$build/deps}
[[ "$deps" = /* ]] || deps="$root/$deps"
jobs=${TL_WINDOWS_JOBS:-6}
test_jobs=${TL_WINDOWS_TEST_JOBS:-8}
build_type=${TL_WINDOWS_BUILD_TYPE:-RelWithDebInfo}
toolchain="$root/cmake/mingw-w64-$arch.cmake"
triple=$arch-w64-mingw32
started=$SECONDS

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"

say() { printf 'windows.sh: %s\n' "$*" >&2; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# --- Debian packages ---------------------------------------------------------
apt_options=()
if [[ "$arch" = x86_64 ]]; then
  packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
            cmake make pkg-config dpkg-dev googletest)
else
  packages=(g++-mingw-w64-i686-posix libz-mingw-w64-dev wine wine32:i386
            cmake make pkg-config dpkg-dev googletest)
  # Without recommendations: they would bring a second i386 desktop stack.
  apt_options=(--no-install-recommends)
  # 32-bit programs run under Debian's Wine only with wine32, a package of the
  # i386 architecture, which dpkg must know first.
  if [[ "$(dpkg --print-architecture)" != i386 ]] &&
     ! dpkg --print-foreign-architectures | grep -qx i386; then
    say "adding the i386 architecture to dpkg"
    $SUDO dpkg --add-architecture i386
  fi
fi
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
apt_updated=0
if ((${#missing[@]})); then
  say "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  apt_updated=1
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${apt_options[@]}" "${missing[@]}"
fi

# --- Source packages ---------------------------------------------------------
# apt-get source needs deb-src entries. When the machine has none, one file of
# ours adds them for the same archives and suites as its Debian deb entries.
have_deb_src() {
  grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
add_deb_src() {
  local out=/etc/apt/sources.list.d/tessaloom-deb-src.sources tmp
  tmp=$(mktemp)
  # deb822 files: every Debian stanza again, as deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e "$f" ]] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /URIs:[^\n]*debian/ && /Types:[^\n]*deb/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  # One-line lists: each "deb" line of a Debian archive as a "deb-src" line.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e "$f" ]] || continue
    sed -nE 's/^[[:space:]]*deb[[:space:]]+((\[[^]]*\][[:space:]]+)?[^[:space:]]*debian[^[:space:]]*[[:space:]].*)$/\1/p' "$f" |
      while read -r rest; do
        uri_suite_comps=($(sed -E 's/^\[[^]]*\][[:space:]]+//' <<<"$rest"))
        printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' \
          "${uri_suite_comps[0]}" "${uri_suite_comps[1]}" "${uri_suite_comps[*]:2}" >>"$tmp"
      done
  done
  if [[ ! -s "$tmp" ]]; then
    rm -f "$tmp"
    echo "windows.sh: no Debian deb entry to copy as deb-src; add one to /etc/apt/sources.list.d" >&2
    exit 1
  fi
  say "adding deb-src entries ($out)"
  $SUDO install -m 0644 "$tmp" "$out"
  rm -f "$tmp"
  $SUDO apt-get update -qq >&2
  apt_updated=1
}

# fetch_source PACKAGE: unpacks Debian's source of PACKAGE below deps/src and
# prints the folder.
fetch_source() {
  local pkg=$1 dir
  mkdir -p "$deps/src"
  dir=$(find "$deps/src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | sort | tail -1)
  if [[ -z "$dir" ]]; then
    have_deb_src || add_deb_src
    ((apt_updated)) || { $SUDO apt-get update -qq >&2; apt_updated=1; }
    (cd "$deps/src" && apt-get source -qq "$pkg" >&2)
    dir=$(find "$deps/src" -maxdepth 1 -type d -name "$pkg-[0-9]*" | sort | tail -1)
  fi
  [[ -n "$dir" ]] || { echo "windows.sh: no source of $pkg" >&2; exit 1; }
  printf '%s\n' "$dir"
}

# cross_cmake SOURCE BUILD ARGS...: configures, builds and installs one library
# into the prefix.
cross_cmake() {
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTL_WINDOWS_DEPS="$deps" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$bld.log" 2>&1 || { tail -40 "$bld.log" >&2; exit 1; }
  cmake --build "$bld" -j "$jobs" >>"$bld.log" 2>&1 || { tail -40 "$bld.log" >&2; exit 1; }
  cmake --install "$bld" >>"$bld.log" 2>&1 || { tail -40 "$bld.log" >&2; exit 1; }
}

mkdir -p "$deps/stamps" "$deps/work"

# zlib comes from libz-mingw-w64-dev (/usr/x86_64-w64-mingw32), which the
# toolchain file searches beside the prefix.
[[ -f /usr/$triple/lib/libz.a ]] || { echo "windows.sh: /usr/$triple/lib/libz.a missing" >&2; exit 1; }

# PCRE2: the 16-bit library is the one the program uses; the 8-bit one is built
# too, as on Debian. Static, so its users need PCRE2_STATIC, which the .pc file
# carries.
if [[ ! -f "$deps/stamps/pcre2" ]]; then
  t=$SECONDS
  src=$(fetch_source pcre2)
  say "building PCRE2 ($(basename "$src"))"
  rm -rf "$deps/work/pcre2"
  cross_cmake "$src" "$deps/work/pcre2" \
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=ON -DPCRE2_BUILD_PCRE2_32=OFF \
    -DPCRE2_SUPPORT_JIT=ON -DPCRE2_SUPPORT_UNICODE=ON \
    -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF \
    -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF \
    -DPCRE2_STATIC_PIC=OFF -DBUILD_STATIC_LIBS=ON
  # Without PCRE2_STATIC the header declares the functions as DLL imports; the
  # .pc files of this CMake build leave it out, so they gain it here.
  for pc in "$deps"/lib/pkgconfig/libpcre2-*.pc; do
    grep -q -- '-DPCRE2_STATIC' "$pc" || sed -i 's/^Cflags: .*/& -DPCRE2_STATIC/' "$pc"
  done
  touch "$deps/stamps/pcre2"
  say "PCRE2 built in $((SECONDS - t)) s"
fi

# libarchive: zlib only; no other compressors, no crypto, no XML, no ACLs or
# extended attributes, no iconv (the program converts names itself), none of
# the bsd* tools. Static.
if [[ ! -f "$deps/stamps/libarchive" ]]; then
  t=$SECONDS
  src=$(fetch_source libarchive)
  say "building libarchive ($(basename "$src"))"
  rm -rf "$deps/work/libarchive"
  cross_cmake "$src" "$deps/work/libarchive" \
    -DENABLE_ZLIB=ON -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_LZ4=OFF \
    -DENABLE_LZO=OFF -DENABLE_LIBB2=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DPOSIX_REGEX_LIB=NONE -DENABLE_ICONV=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
    -DENABLE_UNZIP=OFF -DENABLE_TEST=OFF -DENABLE_COVERAGE=OFF -DENABLE_WERROR=OFF
  # libarchive's CMake builds a DLL beside the static library and names the
  # static one libarchive_static.a on Windows. Only the static one stays, under
  # the name FindLibArchive looks for.
  if [[ -f "$deps/lib/libarchive_static.a" ]]; then
    mv -f "$deps/lib/libarchive_static.a" "$deps/lib/libarchive.a"
  fi
  rm -f "$deps/lib/libarchive.dll.a" "$deps/bin/libarchive.dll"
  [[ -f "$deps/lib/libarchive.a" ]] || { echo "windows.sh: libarchive.a not built" >&2; exit 1; }
  touch "$deps/stamps/libarchive"
  say "libarchive built in $((SECONDS - t)) s"
fi

# GoogleTest and GoogleMock from the googletest package's sources.
if [[ ! -f "$deps/stamps/googletest" ]]; then
  t=$SECONDS
  say "building GoogleTest (/usr/src/googletest)"
  rm -rf "$deps/work/googletest"
  cross_cmake /usr/src/googletest "$deps/work/googletest" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON \
    -Dgtest_disable_pthreads=OFF
  touch "$deps/stamps/googletest"
  say "GoogleTest built in $((SECONDS - t)) s"
fi
say "libraries ready in $deps ($((SECONDS - started)) s so far)"
[[ "$mode" = deps ]] && exit 0

# --- The project -------------------------------------------------------------
t=$SECONDS
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTL_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE="$build_type" -DTL_WERROR=ON -DTL_BUILD_BENCH=OFF ${TL_WINDOWS_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
say "project built in $((SECONDS - t)) s"

if [[ "$mode" = test ]]; then
  # One Wine prefix for the whole run, set up before the tests start, so that
  # parallel tests do not each race to create it. The test programs run with
  # the same settings through CMAKE_CROSSCOMPILING_EMULATOR.
  export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # A 32-bit program wants a 32-bit prefix (the toolchain file's emulator
  # passes the same).
  [[ "$arch" = i686 ]] && export WINEARCH=win32
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    say "creating the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
  fi
  # One wineserver for the prefix that stays up the whole run (-p), so that
  # each of the many short test processes does not start one of its own; it
  # is ended with the run (-k ends only this prefix's server).
  # Wine's own background processes (services, the desktop) start with the
  # first program; started here, they hold this script's /dev/null rather than
  # the output pipe of the test that happens to come first, which ctest would
  # wait on until they end.
  # A server already up (wineboot's, which ends with its last client, or one
  # left by an earlier run) makes -p fail, and a test program that connects
  # while such a server ends dies with status 1 and no output; so whatever
  # runs for the prefix is ended and waited for first.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if ! wineserver -p >/dev/null 2>&1; then
    say "could not start a persistent wineserver for $WINEPREFIX"
    exit 1
  fi
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
  t=$SECONDS
  status=0
  rm -f "$build/Testing/Temporary/LastTestsFailed.log"
  (cd "$build" && ctest --output-on-failure -j "$test_jobs" "$@") || status=$?
  # Once in several full runs a test program under Wine has died before its
  # first line, in a hundredth of a second (the start of the process, not
  # the test). A run with one to three failed tests runs those once more,
  # one at a time, and passes only if each of them then passes; the names
  # stay in the log. More failures, or a run that failed otherwise, stand.
  failed_log="$build/Testing/Temporary/LastTestsFailed.log"
  if [[ $status -ne 0 && -s "$failed_log" && $(wc -l <"$failed_log") -le 3 ]]; then
    say "failed in the full run, run once more one at a time: $(cut -d: -f2 "$failed_log" | tr '\n' ' ')"
    status=0
    (cd "$build" && ctest --output-on-failure --rerun-failed -j 1) || status=$?
  fi
  wineserver -k >/dev/null 2>&1 || true
  say "tests ran in $((SECONDS - t)) s (status $status)"
  say "total $((SECONDS - started)) s"
  exit "$status"
fi
say "total $((SECONDS - started)) s"
