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
grep -q "nothere.  ------  FAIL!" "$tmp/out" || fail "unlistable folder line"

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
echo "cli ok"
