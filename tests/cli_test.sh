#!/bin/sh
# The command-line program over a small tree: lines, exit codes, stderr.
#   cli_test.sh PROGRAM [RUNNER]     (RUNNER: e.g. the Wine wrapper)
set -eu
prog=$1
runner=${2:-}
run() { $runner "$prog" "$@"; }
tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp"; rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

mkdir -p "$tmp/in/zero" "$tmp/in/one" "$tmp/in/locked" "$tmp/in/empty"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' > "$tmp/in/zero/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=1\r\n' > "$tmp/in/one/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' > "$tmp/in/locked/userinfo.txt"
chmod a-w "$tmp/in/locked/userinfo.txt"

run --help | grep -q 'Usage: utf8listing-sweep' || fail "--help"
run --version | grep -q '^utf8listing-sweep [0-9]' || fail "--version"
set +e
run >/dev/null 2>&1; [ $? -eq 2 ] || fail "no folder must exit 2"
run --bogus "$tmp/in" >/dev/null 2>&1; [ $? -eq 2 ] || fail "unknown option must exit 2"
for bad in 0 -1 x 257 ''; do
  run --jobs "$bad" "$tmp/in" >/dev/null 2>&1; [ $? -eq 2 ] || fail "--jobs '$bad' must exit 2"
done
run --jobs >/dev/null 2>&1; [ $? -eq 2 ] || fail "--jobs without K must exit 2"
run "$tmp/nothere" >"$tmp/out" 2>"$tmp/err"; [ $? -eq 2 ] || fail "unlistable folder must exit 2"
grep -q "nothere.*  ------  FAIL!" "$tmp/out" || fail "unlistable folder line"

run --dry-run "$tmp/in" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "dry run with a read-only file must exit 1, got $rc"
grep -qx 'zero  ------  WOULD CHANGE (dry run)' "$tmp/out" || fail "dry-run change line"
grep -q 'OK!' "$tmp/out" && fail "dry run printed an OK line"
grep -q 'UTF8LISTING=0' "$tmp/in/zero/userinfo.txt" || fail "dry run wrote"

run --jobs 3 "$tmp/in" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "a failed folder must exit 1, got $rc"
sort "$tmp/out" > "$tmp/sorted"
printf 'empty  ------  PASS!\nlocked  ------  FAIL!\none  ------  PASS!\nzero  ------  OK!\n' | cmp -s - "$tmp/sorted" || { cat "$tmp/out"; fail "lines"; }
grep -q 'locked.*read-only' "$tmp/err" || { cat "$tmp/err"; fail "reason on stderr"; }

rm -rf "$tmp/in/locked"
run "$tmp/in" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || fail "clean run must exit 0, got $rc"
grep -q 'OK!' "$tmp/out" && fail "second run must be all PASS"
[ -n "$runner" ] && { echo "cli ok"; exit 0; }

# Linux only from here: output that cannot be delivered, signals, the run lock.
fresh() {
  rm -rf "$tmp/out-tree"; mkdir -p "$tmp/out-tree"
  for u in a b c d e f; do
    mkdir "$tmp/out-tree/$u"; printf '[OTHERS]\r\nUTF8LISTING=0\r\n' > "$tmp/out-tree/$u/userinfo.txt"
  done
}
edited() { grep -l 'UTF8LISTING=1' "$tmp"/out-tree/*/userinfo.txt 2>/dev/null | wc -l; }
# A line that cannot be delivered stops the run after the folders in hand:
# with one folder at a time, after the first.
for how in full closed epipe; do
  fresh
  case $how in
    full) run --jobs 1 "$tmp/out-tree" >/dev/full 2>"$tmp/err"; rc=$? ;;
    closed) run --jobs 1 "$tmp/out-tree" >&- 2>"$tmp/err"; rc=$? ;;
    epipe) ( trap '' PIPE; sleep 0.3; run --jobs 1 "$tmp/out-tree" 2>"$tmp/err"; echo $? >"$tmp/rc" ) | true
           rc=$(cat "$tmp/rc") ;;
  esac
  [ "$rc" -eq 1 ] || fail "$how: output error must exit 1, got $rc"
  grep -q 'cannot write to standard output' "$tmp/err" || { cat "$tmp/err"; fail "$how: no reason on stderr"; }
  [ "$(edited)" -eq 1 ] || fail "$how: $(edited) folders edited, the run must stop after the first"
  ls -a "$tmp"/out-tree/* | grep -q 'tmp-' && fail "$how: temporary file left"
done
# SIGPIPE not ignored: stopped by it, with how far the run got.
fresh
( sleep 0.3; run --jobs 1 "$tmp/out-tree" 2>"$tmp/err"; echo $? >"$tmp/rc" ) | true
[ "$(cat "$tmp/rc")" -eq 141 ] || fail "SIGPIPE must exit 141, got $(cat "$tmp/rc")"
grep -q 'stopped by signal 13 after 1 folders' "$tmp/err" || { cat "$tmp/err"; fail "SIGPIPE: how far"; }
# A second sweep of the same folder is refused while one runs.
if command -v flock >/dev/null; then
  fresh
  flock "$tmp/out-tree" sh -c "\"$prog\" \"$tmp/out-tree\" >\"$tmp/out\" 2>\"$tmp/err\"; echo \$? >\"$tmp/rc\""
  [ "$(cat "$tmp/rc")" -eq 2 ] || fail "a locked folder must exit 2, got $(cat "$tmp/rc")"
  grep -q 'another sweep is running' "$tmp/err" || { cat "$tmp/err"; fail "lock reason"; }
  [ "$(edited)" -eq 0 ] || fail "a refused sweep edited files"
fi
# A dry run removes nothing, not even what a killed run left; it says what a
# real run would remove, and the real run removes it.
if command -v strace >/dev/null; then
  fresh; rm -rf "$tmp/out-tree/b" "$tmp/out-tree/c" "$tmp/out-tree/d" "$tmp/out-tree/e" "$tmp/out-tree/f"
  strace -f -qq -o /dev/null -e trace=renameat2 -e inject=renameat2:signal=KILL:when=1 \
    "$prog" "$tmp/out-tree" >/dev/null 2>&1
  left=$(ls -A "$tmp/out-tree/a" | grep 'tmp-') || fail "the killed run left no temporary file"
  run --dry-run "$tmp/out-tree" >"$tmp/out" 2>"$tmp/err"
  [ -e "$tmp/out-tree/a/$left" ] || fail "the dry run removed a leftover"
  grep -q "$left: .*a real run removes it" "$tmp/err" || { cat "$tmp/err"; fail "dry run: no note"; }
  run "$tmp/out-tree" >"$tmp/out" 2>"$tmp/err"
  [ -e "$tmp/out-tree/a/$left" ] && fail "the real run kept a leftover"
  grep -q "$left: removed" "$tmp/err" || { cat "$tmp/err"; fail "real run: no note"; }
fi
echo "cli ok"
