#!/usr/bin/env bash
# Installs the build into a folder of its own and checks what lands there:
# both executables, both man pages (rendered by groff with every warning on,
# none expected), the bash completion of tessaloom-zip, and that the installed
# tessaloom-zip runs and prints the build's version.
#
# Then where the installed tools write, run as a user whose HOME is a fresh
# folder (XDG_STATE_HOME unset) from a working folder of their own. A build
# configured with TL_INSTALLED_LAYOUT=ON (the package's) writes nothing beside
# the executables: tessaloom-zip logs into $HOME/.local/state/tessaloom/ (each
# level made 0700), tessaloom writes its archive and its log into the working
# folder. Any other build keeps both beside the executable, in bin/ and bin/log/.
# Usage: install_test.sh <build folder>
set -euo pipefail

build=$(cd "${1:?build folder}" && pwd)
prefix=$(mktemp -d "$build/install-test.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
for f in bin/tessaloom bin/tessaloom-zip; do
  [[ -x $prefix/$f ]] || fail "$f was not installed as an executable"
done
for page in tessaloom tessaloom-zip; do
  file="$prefix/share/man/man1/$page.1"
  if [[ ! -f $file ]]; then
    fail "the man page $page.1 was not installed"
    continue
  fi
  grep -q '@' "$file" && fail "$page.1 still holds a placeholder"
  grep -qF "$version" "$file" || fail "$page.1 does not name the version $version"
  warnings=$(groff -ww -z -man -Tutf8 "$file" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "groff warns about $page.1: $warnings"
  text=$(groff -man -Tutf8 "$file" 2>/dev/null | sed 's/.\x08//g')
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES; do
    grep -q "^$section" <<<"$text" || fail "$page.1 has no section $section"
  done
done
completion="$prefix/share/bash-completion/completions/tessaloom-zip"
if [[ -f $completion ]]; then
  bash -n "$completion" || fail "the completion is not valid bash"
else
  fail "the bash completion was not installed"
fi

# ---- where the installed tools write
installed=$(sed -n 's/^TL_INSTALLED_LAYOUT:BOOL=//p' "$build/CMakeCache.txt")
[[ ${installed^^} == ON || ${installed^^} == TRUE || $installed == 1 ]] && installed=ON || installed=OFF
user="$prefix/user"
home="$user/home" work="$user/work" private="$user/private"
mkdir -p "$home" "$work" "$user/disc/BDMV/STREAM"
mkdir -m 0700 "$private"
head -c 20000 /dev/urandom >"$user/disc/BDMV/STREAM/00000.m2ts"
printf 'a short stream' >"$user/disc/BDMV/STREAM/00001.m2ts"
# The drive table is read beside the executable; the disc folder is drive D:.
printf '[Drives]\r\nD = %s, cdrom\r\n' "$user/disc" >"$prefix/bin/tessaloom.ini"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w").writestr("a.txt", "a")' "$work/some.zip"
bin_before=$(cd "$prefix/bin" && find . | sort)
as_user() {
  (cd "$work" && env -u XDG_STATE_HOME HOME="$home" XDG_RUNTIME_DIR="$private" TMPDIR="$private" "$@")
}
# --version writes nothing, not even a log folder.
out=$(as_user "$prefix/bin/tessaloom-zip" --version 2>&1) || fail "installed tessaloom-zip --version failed: $out"
grep -qF "$version" <<<"$out" || fail "installed tessaloom-zip --version printed '$out', not the version $version"
[[ -z $(ls -A "$home") ]] || fail "tessaloom-zip --version wrote into the home folder: $(ls -A "$home")"
day_before=$(date +%F)
out=$(as_user "$prefix/bin/tessaloom-zip" list some.zip 2>&1) || fail "installed tessaloom-zip list failed: $out"
out=$(as_user timeout 60 "$prefix/bin/tessaloom" d: </dev/null 2>&1) || fail "installed tessaloom d: failed: $out"
day_after=$(date +%F)
# The log of a day of the run in <folder> for <name>, or empty.
log_of() {
  local day
  for day in "$day_before" "$day_after"; do
    [[ -f "$1/${day}_$2.txt" ]] && { echo "$1/${day}_$2.txt"; return; }
  done
  return 0
}
if [[ $installed == ON ]]; then
  zip_log_folder="$home/.local/state/tessaloom" dump_folder="$work" dump_log_folder="$work"
else
  zip_log_folder="$prefix/bin/log" dump_folder="$prefix/bin" dump_log_folder="$prefix/bin/log"
fi
zip_log=$(log_of "$zip_log_folder" tessaloom-zip)
[[ -n $zip_log ]] || fail "($installed) tessaloom-zip's log is not in $zip_log_folder: $(find "$user" "$prefix/bin" -name '*.txt')"
[[ -z $zip_log ]] || grep -q 'tessaloom-zip list >some.zip<' "$zip_log" || fail "tessaloom-zip's log lacks the command: $(cat "$zip_log")"
dump_log=$(log_of "$dump_log_folder" tessaloom)
[[ -n $dump_log ]] || fail "($installed) tessaloom's log is not in $dump_log_folder: $(find "$user" "$prefix/bin" -name '*.txt')"
archives=("$dump_folder"/[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]_[0-9][0-9][0-9][0-9][0-9][0-9].zip)
if [[ ${#archives[@]} -ne 1 || ! -f ${archives[0]} ]]; then
  fail "($installed) not one archive in $dump_folder: $(ls -A "$dump_folder"); console: $out"
else
  # Judged by a reader of nobody here: every entry whole, the heads and the log in it.
  entries=$(python3 - "${archives[0]}" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(" ".join(z.namelist()))
PY
  ) || fail "Python's zipfile rejects ${archives[0]}"
  [[ $entries == "00000.m2ts 00001.m2ts $(basename "${dump_log:-none}")" ]] ||
    fail "the archive holds '$entries', not the two heads and the log"
fi
if [[ $installed == ON ]]; then
  bin_after=$(cd "$prefix/bin" && find . | sort)
  [[ $bin_after == "$bin_before" ]] || fail "the installed tools wrote beside themselves: $(diff <(echo "$bin_before") <(echo "$bin_after"))"
  for level in .local .local/state .local/state/tessaloom; do
    mode=$(stat -c %a "$home/$level" 2>/dev/null || echo missing)
    [[ $mode == 700 ]] || fail "$home/$level has mode $mode, not 700"
  done
  made=$(cd "$home" && find . -mindepth 1 | sort | tr '\n' ' ')
  [[ $made == "./.local ./.local/state ./.local/state/tessaloom ./.local/state/tessaloom/$(basename "$zip_log") " ]] ||
    fail "the home folder holds more than the log: $made"
else
  [[ -z $(ls -A "$home") ]] || fail "a build tree's tools wrote into the home folder: $(ls -A "$home")"
  echo "install: a build-tree layout (TL_INSTALLED_LAYOUT off): logs and archive beside the executables"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install: all checks passed"
