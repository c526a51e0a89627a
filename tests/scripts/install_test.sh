#!/usr/bin/env bash
# Installs the build into a folder of its own and checks what lands there:
# both executables, both man pages (rendered by groff with every warning on,
# none expected), the bash completion of tessaloom-zip, and that the installed
# tessaloom-zip runs and prints the build's version.
# Usage: install_test.sh <build folder>
set -euo pipefail

build=${1:?build folder}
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

out=$("$prefix/bin/tessaloom-zip" --version 2>&1) || fail "installed tessaloom-zip --version failed: $out"
grep -qF "$version" <<<"$out" || fail "installed tessaloom-zip --version printed '$out', not the version $version"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install: all checks passed"
