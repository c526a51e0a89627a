#!/usr/bin/env bash
# End-to-end checks of the program's spine: the banner and the common end on
# the console, the log file beside the executable, appending across runs, the
# fallback to the per-user temporary folder, and an INI file that silences
# the log. The program runs from a copy in an empty folder with standard
# input at its end, so every prompt ends at once (end of input reads as ESC).
# Usage: spine_test.sh <build folder>
set -euo pipefail

build=${1:?build folder}
program="$build/tessaloom"
[[ -x $program ]] || { echo "FAIL: no program at $program" >&2; exit 1; }

# Under the build folder, not /tmp: one check below puts a private /tmp in place.
work=$(mktemp -d "$build/spine-test.XXXXXX")
cleanup() {
  chmod -R u+rwx "$work" 2>/dev/null || true
  rm -rf "$work"
  [[ -n ${tmp_log:-} ]] && rm -f "$tmp_log"
  return 0
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A private runtime folder, so a log that lands in the temporary folder is seen
# (and does not land in the user's real one).
runtime="$work/runtime"
mkdir -m 0700 "$runtime"

hyphens=$(printf -- '-%.0s' {1..59})
banner=' ----------- Tessaloom 0.02 ----------- '
# The banner's log line: stamp, 0 ms (the first line of the run), level tag, empty module, " (88)".
banner_re='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} # 0 # \[I\]  /  \(88\) /  ----------- Tessaloom 0\.02 ----------- '$'\r''$'

# run <folder> <exe name> [env assignments...]: runs the copy there; sets $out (console bytes file) and $rc.
# The day before and after the run are kept, since the log's name carries the day it was opened.
run_count=0
# The runs' temporary folder is the runtime folder each one names; a TMPDIR of
# the caller's would come before it.
unset TMPDIR

run() {
  local folder=$1 name=$2
  shift 2
  run_count=$((run_count + 1))
  out="$work/out.$run_count"
  day_before=$(date +%F)
  rc=0
  (cd "$folder" && env "$@" timeout 60 "./$name" </dev/null >"$out" 2>"$out.err") || rc=$?
  day_after=$(date +%F)
}

# The log file of a run in <folder> for <exe name>, or empty.
log_in() {
  local folder=$1 name=$2 day
  for day in "$day_before" "$day_after"; do
    if [[ -f "$folder/${day}_$name.txt" ]]; then
      echo "$folder/${day}_$name.txt"
      return
    fi
  done
}

check_console() {
  local label=$1
  [[ $rc -eq 0 ]] || fail "$label: exit code $rc"
  [[ ! -s "$out.err" ]] || fail "$label: standard error: $(head -c 300 "$out.err")"
  printf '%s\r\n' "$hyphens" "$banner" "$hyphens" >"$work/head.expected"
  head -c "$(stat -c %s "$work/head.expected")" "$out" | cmp -s - "$work/head.expected" ||
    fail "$label: the console does not begin with the banner lines: $(head -c 200 "$out" | od -c | head -5)"
  printf '\nPress ENTER to exit\r\n' >"$work/tail.expected"
  tail -c "$(stat -c %s "$work/tail.expected")" "$out" | cmp -s - "$work/tail.expected" ||
    fail "$label: the last console line is not \"Press ENTER to exit\": $(tail -c 80 "$out" | od -c | tail -5)"
}

# check_log <label> <file> <banner lines expected>
check_log() {
  local label=$1 file=$2 expected=$3
  [[ -n $file && -f $file ]] || { fail "$label: no log file"; return; }
  [[ $(head -c 3 "$file" | od -An -tx1 | tr -d ' ') != efbbbf ]] || fail "$label: the log starts with a byte-order mark"
  [[ $(tail -c 2 "$file" | od -An -c | tr -d ' ') == '\r\n' ]] || fail "$label: the log does not end in CR LF"
  local lf crlf
  lf=$(tr -cd '\n' <"$file" | wc -c)
  crlf=$(grep -c $'\r$' "$file" || true)
  [[ $lf -eq $crlf ]] || fail "$label: $lf lines but $crlf end in CR LF"
  local count
  count=$(grep -cE "$banner_re" "$file" || true)
  [[ $count -eq $expected ]] || fail "$label: $count banner lines in the log, $expected expected: $(head -c 300 "$file")"
  head -n 1 "$file" | grep -qE "$banner_re" || fail "$label: the log's first line is not the banner: $(head -n 1 "$file")"
  local stamp_day file_day
  stamp_day=$(head -c 10 "$file")
  file_day=$(basename "$file" | head -c 10)
  [[ $stamp_day == "$file_day" ]] || fail "$label: first line of $stamp_day in the file of $file_day"
}

# 1. A first run: banner, common end, the log in log/ beside the program.
mkdir "$work/plain"
cp "$program" "$work/plain/tessaloom"
run "$work/plain" tessaloom XDG_RUNTIME_DIR="$runtime"
check_console "first run"
first_log=$(log_in "$work/plain/log" tessaloom)
check_log "first run" "$first_log" 1
[[ $(ls -A "$work/plain/log" | wc -l) -eq 1 ]] || fail "first run: log/ holds $(ls -A "$work/plain/log")"
[[ -z $(ls -A "$runtime") ]] || fail "first run: something went to the temporary folder: $(ls -A "$runtime")"

# 2. A second run on the same day appends to the same file.
if [[ -n $first_log ]]; then
  cp "$first_log" "$work/first-run.txt"
  run "$work/plain" tessaloom XDG_RUNTIME_DIR="$runtime"
  check_console "second run"
  second_log=$(log_in "$work/plain/log" tessaloom)
  if [[ $second_log == "$first_log" ]]; then
    check_log "second run" "$second_log" 2
    head -c "$(stat -c %s "$work/first-run.txt")" "$second_log" | cmp -s - "$work/first-run.txt" ||
      fail "second run: the first run's lines were not kept as they were"
  else
    echo "note: the day changed between the runs; append not checked" >&2
  fi
fi

# 3. A plain file named log beside the program: the log goes to the temporary folder.
mkdir "$work/blocked"
cp "$program" "$work/blocked/tessaloom"
printf 'not a folder' >"$work/blocked/log"
run "$work/blocked" tessaloom XDG_RUNTIME_DIR="$runtime"
check_console "plain file named log"
check_log "plain file named log" "$(log_in "$runtime" tessaloom)" 1
[[ $(cat "$work/blocked/log") == 'not a folder' ]] || fail "plain file named log: the file was changed"
rm -f "$runtime"/*

# 4. Without a usable runtime folder the fallback is /tmp/tessaloom-<uid>/.
#    Where a mount namespace of our own may be had, the runs see a private
#    /tmp and their fallback folder is copied out for the checks, so the
#    user's real one is never touched; elsewhere the real one is used with a
#    program name of this test's own, and whatever the runs made there goes.
name="spine-$$-tessaloom"
cp "$program" "$work/blocked/$name"
mkdir -m 0755 "$work/shared-runtime"
private_tmp=no
unshare -m true 2>/dev/null && private_tmp=yes
real_tmp_folder="/tmp/tessaloom-$(id -u)"
real_tmp_existed=no
[[ -e $real_tmp_folder ]] && real_tmp_existed=yes
for variant in unset not-private; do
  if [[ $variant == unset ]]; then envs=(-u XDG_RUNTIME_DIR); else envs=(XDG_RUNTIME_DIR="$work/shared-runtime"); fi
  tmp_folder=$real_tmp_folder
  if [[ $private_tmp == yes ]]; then
    tmp_folder="$work/fallback-$variant"
    run_count=$((run_count + 1))
    out="$work/out.$run_count"
    day_before=$(date +%F)
    rc=0
    # The work folder may itself lie under /tmp (a clone there): it is bound
    # to /mnt first, so the private /tmp does not hide it.
    unshare -m bash -c 'mount --bind "$1" /mnt && mount -t tmpfs spine /tmp || exit 97
      name=$2 out_name=$3 copy=$4
      shift 4
      cd /mnt/blocked && env "$@" timeout 60 "./$name" </dev/null >"/mnt/$out_name" 2>"/mnt/$out_name.err"
      status=$?
      if [[ -e "/tmp/tessaloom-$(id -u)" ]]; then cp -a "/tmp/tessaloom-$(id -u)" "/mnt/$copy"; fi
      exit $status' spine "$work" "$name" "$(basename "$out")" "$(basename "$tmp_folder")" "${envs[@]}" || rc=$?
    day_after=$(date +%F)
    if [[ $rc -eq 97 ]]; then
      echo "note: no private /tmp could be mounted; the real fallback folder is used" >&2
      private_tmp=no
      tmp_folder=$real_tmp_folder
    fi
  fi
  if [[ $private_tmp == no ]]; then
    run "$work/blocked" "$name" "${envs[@]}"
  fi
  check_console "runtime folder $variant"
  tmp_log=$(log_in "$tmp_folder" "$name")
  check_log "runtime folder $variant" "$tmp_log" 1
  if [[ -d $tmp_folder ]]; then
    [[ $(stat -c '%a %u %F' "$tmp_folder") == "700 $(id -u) directory" ]] ||
      fail "runtime folder $variant: $tmp_folder is $(stat -c '%a %u %F' "$tmp_folder")"
  fi
  [[ -z $(ls -A "$work/shared-runtime") ]] || fail "runtime folder $variant: the shared runtime folder was used"
  [[ -n $tmp_log ]] && rm -f "$tmp_log"
done
tmp_log=
[[ $real_tmp_existed == no && -d $real_tmp_folder ]] && rmdir "$real_tmp_folder" 2>/dev/null

# 5. When the per-user folder in /tmp is not safe (here a link planted in its
#    place) and there is no runtime folder, the log is dropped: it never follows
#    the link and never falls back to /tmp itself. Needs a mount namespace of
#    its own for a private /tmp, so it runs only where unshare may do that.
if unshare -m true 2>/dev/null; then
  mkdir "$work/planted"
  run_count=$((run_count + 1))
  out="$work/out.$run_count"
  rc=0
  # The work folder may itself lie under /tmp (a clone there): it is bound
  # to /mnt first, so the private /tmp does not hide it.
  unshare -m bash -c 'mount --bind "$1" /mnt && mount -t tmpfs spine /tmp || exit 97
    ln -s /mnt/planted "/tmp/tessaloom-$(id -u)"
    cd /mnt/blocked && env -u XDG_RUNTIME_DIR timeout 60 ./tessaloom </dev/null >"/mnt/$2" 2>"/mnt/$2.err"
    status=$?
    found=$(find /tmp -mindepth 1 -not -name "tessaloom-$(id -u)")
    [[ -z $found ]] || { echo "in /tmp: $found" >>"/mnt/$2.err"; exit 98; }
    exit $status' spine "$work" "$(basename "$out")" || rc=$?
  if [[ $rc -eq 97 ]]; then
    echo "note: no private /tmp could be mounted; planted-link check skipped" >&2
  else
    check_console "planted link in /tmp"
    [[ -z $(ls -A "$work/planted") ]] || fail "planted link in /tmp: the log followed the link: $(ls -A "$work/planted")"
    [[ $(cat "$work/blocked/log") == 'not a folder' ]] || fail "planted link in /tmp: the plain file log was changed"
  fi
else
  echo "note: unshare not permitted; planted-link check skipped" >&2
fi

# 6. An INI file that silences the program body: no log file anywhere.
mkdir "$work/silent"
cp "$program" "$work/silent/tessaloom"
printf '[LogLevel]\r\n= -1\r\n' >"$work/silent/tessaloom.ini"
run "$work/silent" tessaloom XDG_RUNTIME_DIR="$runtime"
check_console "silenced by the INI file"
[[ ! -e "$work/silent/log" ]] || fail "silenced by the INI file: log/ was made: $(ls -A "$work/silent/log")"
[[ -z $(ls -A "$runtime") ]] || fail "silenced by the INI file: a log in the temporary folder: $(ls -A "$runtime")"

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "spine: all checks passed"
