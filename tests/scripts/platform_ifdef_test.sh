#!/usr/bin/env bash
# Only src/platform/ may ask which system it is built for: the modules, the
# programs, the tests and the benchmarks compile unchanged for Linux and
# Windows. Lists every preprocessor test of a platform macro elsewhere and
# fails when there is one.
# Usage: platform_ifdef_test.sh [build folder, unused]
set -euo pipefail
cd "$(dirname "$0")/../.."
pattern='^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|WIN32|__linux__|__linux|linux|__unix__|__unix|unix|__APPLE__|__MACH__|__MINGW32__|__MINGW64__|_MSC_VER|__CYGWIN__|_POSIX_VERSION|__GLIBC__)\b'
found=$(grep -rnE --include='*.c' --include='*.cc' --include='*.h' "$pattern" src tests bench fuzz | grep -v '^src/platform/' || true)
if [[ -n "$found" ]]; then
  echo "platform tests outside src/platform/:" >&2
  echo "$found" >&2
  exit 1
fi
echo "platform_ifdef_test: no platform test outside src/platform/"
