#!/bin/sh
# The command-line program over a small tree: lines, exit codes, stderr.
#   cli_test.sh PROGRAM [RUNNER]     (RUNNER: e.g. the Wine wrapper)
set -eu
prog=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")  # some runs start elsewhere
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

for help in --help -h; do run $help | grep -q 'Usage: utf8listing-sweep' || fail "$help"; done
[ -z "$runner" ] || run '/?' | grep -q 'Usage: utf8listing-sweep' || fail "/? on Windows"
for version in --version -V; do run $version | grep -q '^utf8listing-sweep [0-9]' || fail "$version"; done
set +e
run >/dev/null 2>&1; [ $? -eq 2 ] || fail "no folder must exit 2"
run --bogus "$tmp/in" >/dev/null 2>&1; [ $? -eq 2 ] || fail "unknown option must exit 2"
for bad in 0 -1 x 257 ''; do
  run --jobs "$bad" "$tmp/in" >/dev/null 2>&1; [ $? -eq 2 ] || fail "--jobs '$bad' must exit 2"
done
run --jobs >/dev/null 2>"$tmp/err"; code=$?
[ $code -eq 2 ] || { cat "$tmp/err"; fail "--jobs without K must exit 2, not $code"; }
run "$tmp/nothere" >"$tmp/out" 2>"$tmp/err"; [ $? -eq 2 ] || fail "unlistable folder must exit 2"
grep -q "nothere.*  ------  FAIL!  (cannot list folder: " "$tmp/out" || fail "unlistable folder line"
[ "$(grep -o nothere "$tmp/err" | wc -l)" -eq 1 ] || { cat "$tmp/err"; fail "the error must name the folder once"; }

run --dry-run "$tmp/in" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "dry run with a read-only file must exit 1, got $rc"
grep -qx 'zero  ------  WOULD CHANGE (dry run)' "$tmp/out" || fail "dry-run change line"
grep -qx 'locked  ------  WOULD FAIL (dry run)  (userinfo.txt is read-only)' "$tmp/out" || fail "dry-run fail line"
grep -qx 'utf8listing-sweep: 4 user folders seen: 1 would change, 1 already 1, 1 without userinfo.txt, 1 would fail (dry run)' \
  "$tmp/err" || { cat "$tmp/err"; fail "dry-run summary"; }
grep -q 'OK!' "$tmp/out" && fail "dry run printed an OK line"
grep -q 'UTF8LISTING=0' "$tmp/in/zero/userinfo.txt" || fail "dry run wrote"

run --jobs 3 "$tmp/in" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "a failed folder must exit 1, got $rc"
sort "$tmp/out" > "$tmp/sorted"
printf '%s\n' 'empty  ------  PASS!' 'locked  ------  FAIL!  (userinfo.txt is read-only)' 'one  ------  PASS!' \
  'zero  ------  OK!' | cmp -s - "$tmp/sorted" || { cat "$tmp/out"; fail "lines"; }
printf 'utf8listing-sweep: 4 user folders seen: 1 changed, 1 already 1, 1 without userinfo.txt, 1 failed\n' |
  cmp -s - "$tmp/err" || { cat "$tmp/err"; fail "stderr must hold the summary alone"; }

rm -rf "$tmp/in/locked"
run "$tmp/in" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || fail "clean run must exit 0, got $rc"
grep -q 'OK!' "$tmp/out" && fail "second run must be all PASS"
grep -q 'warning' "$tmp/err" && { cat "$tmp/err"; fail "a data folder is not warned about"; }

# The wrong folder: no user folder holds a settings file.
mkdir -p "$tmp/wrong/etc" "$tmp/wrong/var"
run "$tmp/wrong" >"$tmp/out" 2>"$tmp/err" || fail "a folder without settings files is no failure"
grep -q 'warning: no user folder in .*wrong.* holds userinfo.txt' "$tmp/err" || { cat "$tmp/err"; fail "no warning"; }
grep -q warning "$tmp/out" && fail "the warning belongs on stderr"
# A settings file that cannot be edited still is one: a data folder, no warning.
mkdir -p "$tmp/held/frank" "$tmp/held/newuser"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' > "$tmp/held/frank/userinfo.txt"
chmod a-w "$tmp/held/frank/userinfo.txt"
run "$tmp/held" >"$tmp/out" 2>"$tmp/err"
grep -q warning "$tmp/err" && { cat "$tmp/err"; fail "a read-only settings file is warned about as none"; }

# --json: only JSON on stdout, one object per folder, then the summary; names
# exact (a byte that is not UTF-8 comes back through surrogateescape).
json_check() {  # DRY_RUN(0|1): checks $tmp/out against the tree $tmp/js
  python3 - "$tmp/out" "$tmp/js" "$1" <<'PY'
import json, os, sys
out, tree, dry = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
expected = {b"zero": ("changed", None), "使用者 q".encode(): ("changed", None), b"one": ("already_1", None),
            b"locked": ("failed", "userinfo.txt is read-only"), b"empty": ("no_settings_file", None)}
odd = b"bad\xff\x01\"\\name"
if os.path.isdir(os.path.join(tree.encode(), odd)):
    expected[odd] = ("no_settings_file", None)
objects = [json.loads(line) for line in open(out, "rb").read().decode("utf-8").splitlines()]
*folders, summary = objects
got = {os.fsencode(o["folder"]): (o["result"], o.get("reason")) for o in folders}
assert all(set(o) <= {"folder", "result", "reason"} for o in folders), folders
assert got == expected, (got, expected)
counts = summary["summary"]
assert counts == {"seen": len(got), "changed": 2, "already_1": 1, "no_settings_file": len(got) - 4,
                  "failed": 1}, summary
assert summary["changed"] is True and summary["dry_run"] == dry, summary
assert summary["complete"] is True and "error" not in summary, summary
PY
}
rm -rf "$tmp/js"; mkdir -p "$tmp/js/zero" "$tmp/js/one" "$tmp/js/locked" "$tmp/js/empty" "$tmp/js/使用者 q"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' > "$tmp/js/zero/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' > "$tmp/js/使用者 q/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=1\r\n' > "$tmp/js/one/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' > "$tmp/js/locked/userinfo.txt"
chmod a-w "$tmp/js/locked/userinfo.txt"
# Windows names are UTF-16, without quotes or backslashes.
[ -n "$runner" ] || mkdir "$tmp/js/$(printf 'bad\377\001"\\name')"
run --json --dry-run "$tmp/js" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "--json dry run with a failed folder must exit 1, got $rc"
json_check 1 || { cat "$tmp/out"; fail "--json dry run"; }
grep -q 'UTF8LISTING=0' "$tmp/js/zero/userinfo.txt" || fail "--json dry run wrote"
run --json "$tmp/js" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "--json with a failed folder must exit 1, got $rc"
json_check 0 || { cat "$tmp/out"; fail "--json"; }
grep -q '1 failed' "$tmp/err" || fail "--json keeps the summary on stderr"
run --json "$tmp/nothere" >"$tmp/out" 2>/dev/null; rc=$?
[ $rc -eq 2 ] || fail "--json over a missing folder must exit 2, got $rc"
python3 -c '
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, lines
s = json.loads(lines[0])
assert s["complete"] is False and "cannot list folder" in s["error"] and s["summary"]["seen"] == 0, s
' "$tmp/out" || { cat "$tmp/out"; fail "--json: an unlistable folder"; }
# On Windows a bare drive "Z:" is that drive's current folder, not its root.
if [ -n "$runner" ]; then
  ( cd "$tmp/held" && run --dry-run Z: ) >"$tmp/out" 2>/dev/null
  grep -q '^frank  ------  WOULD FAIL' "$tmp/out" || { head -3 "$tmp/out"; fail "Z: swept another folder than the current one"; }
fi
# A relative FOLDER named like the file a reason begins with: the reason
# keeps the file's name.
mkdir -p "$tmp/rel/userinfo.txt/frank"
printf '\376\377\000[\000O\000T\000H\000E\000R\000S\000]\000\n' > "$tmp/rel/userinfo.txt/frank/userinfo.txt"
( cd "$tmp/rel" && run --dry-run userinfo.txt ) >"$tmp/out" 2>/dev/null
grep -qx 'frank  ------  WOULD FAIL (dry run)  (userinfo.txt: a UTF-16 big-endian file, which Windows does not read as text)' "$tmp/out" ||
  { cat "$tmp/out"; fail "FOLDER userinfo.txt: the reason lost its file name"; }

# Usage errors: one line saying what is wrong, one pointing to --help, exit 2;
# --opt=value as well as --opt value.
while IFS='|' read -r args why; do
  run $args >"$tmp/out" 2>"$tmp/err"; rc=$?
  [ $rc -eq 2 ] || fail "$why ($args): exit $rc"
  [ "$(wc -l <"$tmp/err")" -eq 2 ] && [ "$(sed -n 2p "$tmp/err")" = "Try 'utf8listing-sweep --help' for more information." ] &&
    grep -q "^utf8listing-sweep: $why" "$tmp/err" || { cat "$tmp/err"; fail "$args: not a one-line usage error"; }
  [ -s "$tmp/out" ] && fail "$args: a usage error printed on stdout"
done <<EOF
--bogus $tmp/in|unknown option '--bogus'
--jobs=0 $tmp/in|--jobs '0'
--jobs|option '--jobs' needs
--codepage=12345 $tmp/in|--codepage '12345' is not a code page
--codepage 0 $tmp/in|--codepage '0' is not a code page
--dry-run=yes $tmp/in|option '--dry-run' takes no value
$tmp/in $tmp/in|only one FOLDER
|missing FOLDER
EOF
rm -rf "$tmp/d"; mkdir -p "$tmp/d/a" "$tmp/d/b" "$tmp/d/c"
printf '[OTHERS]\r\nutf8listing = 0 ; old\r\nX=2\r\n' >"$tmp/d/a/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=1\r\n' >"$tmp/d/b/userinfo.txt"
cp -R "$tmp/d" "$tmp/d-before"
run --jobs=2 --codepage=950 --dry-run "$tmp/d" >/dev/null 2>&1 || fail "--opt=value refused"
# --diff, -q and --exit-code: what a script learns before and after.
printf '%s\n' 'a  ------  WOULD CHANGE (dry run)' '@@ -1,3 +1,3 @@' ' [OTHERS]' '-utf8listing = 0 ; old' '+utf8listing =1' \
  ' X=2' >"$tmp/diff-dry"
run --dry-run --diff -q --exit-code "$tmp/d" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 3 ] || fail "--exit-code: a dry run with a change pending must exit 3, got $rc"
grep -q '^--- .*d.a.userinfo\.txt$' "$tmp/out" && grep -q '^+++ .*d.a.userinfo\.txt$' "$tmp/out" ||
  { cat "$tmp/out"; fail "--diff headers"; }
grep -v '^[-+][-+][-+] ' "$tmp/out" | cmp -s - "$tmp/diff-dry" || { cat "$tmp/out"; fail "--dry-run --diff -q"; }
[ -s "$tmp/err" ] && { cat "$tmp/err"; fail "-q printed a summary"; }
diff -r "$tmp/d-before" "$tmp/d" >/dev/null || fail "--dry-run --diff wrote"
run --diff "$tmp/d" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || fail "without --exit-code a change exits 0, got $rc"
{ sed 's/WOULD CHANGE (dry run)/OK!/' "$tmp/diff-dry"; printf '%s\n' 'b  ------  PASS!' 'c  ------  PASS!'; } | sort >"$tmp/diff-real"
grep -v '^[-+][-+][-+] ' "$tmp/out" | sort | cmp -s - "$tmp/diff-real" || { cat "$tmp/out"; fail "--diff of a real run"; }
printf '[OTHERS]\r\nutf8listing =1\r\nX=2\r\n' | cmp -s - "$tmp/d/a/userinfo.txt" || fail "--diff: the edit"
run --dry-run --exit-code "$tmp/d" >/dev/null 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || fail "--exit-code: nothing pending must exit 0, got $rc"
grep -qx 'utf8listing-sweep: 3 user folders seen: 0 would change, 2 already 1, 1 without userinfo.txt, 0 would fail (dry run)' \
  "$tmp/err" || { cat "$tmp/err"; fail "summary"; }
rm -rf "$tmp/d/b" "$tmp/d/c"
run --dry-run "$tmp/d" 2>&1 >/dev/null | grep -q '^utf8listing-sweep: 1 user folder seen: ' || fail "1 user folder, singular"
run -q --exit-code --dry-run "$tmp/held" >/dev/null 2>&1; rc=$?
[ $rc -eq 1 ] || fail "--exit-code: a failure wins, got $rc"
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
grep -q 'stopped by signal 13 after 1 folder;' "$tmp/err" || { cat "$tmp/err"; fail "SIGPIPE: how far"; }
# A second sweep of the same folder is refused while one runs. On Linux it
# holds the lock file named after the folder in the running user's own lock
# folder; a lock on the folder itself, which anyone who may read it can
# take, is not it.
if command -v flock >/dev/null && [ -n "$runner" ]; then
  fresh
  flock "$tmp/out-tree" sh -c "\"$prog\" \"$tmp/out-tree\" >\"$tmp/out\" 2>\"$tmp/err\"; echo \$? >\"$tmp/rc\""
  [ "$(cat "$tmp/rc")" -eq 2 ] || fail "a locked folder must exit 2, got $(cat "$tmp/rc")"
  grep -q 'another sweep is running' "$tmp/err" || { cat "$tmp/err"; fail "lock reason"; }
  [ "$(edited)" -eq 0 ] || fail "a refused sweep edited files"
elif command -v flock >/dev/null; then
  fresh
  if [ "$(id -u)" -eq 0 ]; then locks=/run/utf8listing-sweep
  elif [ -n "${XDG_RUNTIME_DIR:-}" ]; then locks=$XDG_RUNTIME_DIR/utf8listing-sweep
  else locks=/tmp/utf8listing-sweep-$(id -u); fi
  mkdir -p -m 700 "$locks"
  flock -s "$tmp/out-tree" "$prog" "$tmp/out-tree" >"$tmp/out" 2>"$tmp/err" || fail "a lock on the folder blocked the sweep"
  fresh
  flock "$locks/$(stat -c '%d-%i' "$tmp/out-tree").lock" \
    sh -c "\"$prog\" \"$tmp/out-tree\" >\"$tmp/out\" 2>\"$tmp/err\"; echo \$? >\"$tmp/rc\""
  [ "$(cat "$tmp/rc")" -eq 2 ] || fail "a locked folder must exit 2, got $(cat "$tmp/rc")"
  grep -q 'another sweep is running' "$tmp/err" || { cat "$tmp/err"; fail "lock reason"; }
  [ "$(edited)" -eq 0 ] || fail "a refused sweep edited files"
fi
# FOLDER "/" (in a root of our own): reasons still name files inside the user folder.
if [ "$(id -u)" -eq 0 ] && command -v chroot >/dev/null && command -v ldd >/dev/null; then
  mkdir -p "$tmp/root/frank"
  cp "$prog" "$tmp/root/sweep"
  for lib in $(ldd "$prog" | grep -o '/[^ ]*'); do mkdir -p "$tmp/root${lib%/*}"; cp "$lib" "$tmp/root$lib"; done
  printf '[OTHERS]\r\nUTF8LISTING=0\r\n' > "$tmp/root/frank/userinfo.txt"
  chmod a-w "$tmp/root/frank/userinfo.txt"
  chroot "$tmp/root" /sweep --dry-run / >"$tmp/out" 2>"$tmp/err"
  grep -qx 'frank  ------  WOULD FAIL (dry run)  (userinfo.txt is read-only)' "$tmp/out" ||
    { cat "$tmp/out"; fail "FOLDER /: the reason names a path outside the user folder"; }
fi
# The reasons name what stands in the way: the immutable flag, the group.
if [ "$(id -u)" -eq 0 ] && command -v chattr >/dev/null && command -v setpriv >/dev/null; then
  rm -rf "$tmp/why"; mkdir -p "$tmp/why/flag" "$tmp/why/group"
  printf '[OTHERS]\r\nUTF8LISTING=0\r\n' >"$tmp/why/flag/userinfo.txt"
  printf '[OTHERS]\r\nUTF8LISTING=0\r\n' >"$tmp/why/group/userinfo.txt"
  if chattr +i "$tmp/why/flag/userinfo.txt" 2>/dev/null; then
    for how in --dry-run ''; do
      run $how "$tmp/why" >"$tmp/out" 2>/dev/null
      chattr -i "$tmp/why/flag/userinfo.txt" 2>/dev/null || true
      grep -q "^flag  ------  .*(userinfo.txt: is immutable: " "$tmp/out" || { cat "$tmp/out"; fail "$how: immutable"; }
      chattr +i "$tmp/why/flag/userinfo.txt"
    done
    chattr -i "$tmp/why/flag/userinfo.txt"
  fi
  # Ours, in a group we are not in: only the group cannot be kept.
  rm -rf "$tmp/why/flag"
  printf '[OTHERS]\r\nUTF8LISTING=0\r\n' >"$tmp/why/group/userinfo.txt"
  chown -R nobody "$tmp/why"; chmod 711 "$tmp"
  chgrp root "$tmp/why/group/userinfo.txt"
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$prog" "$tmp/why" >"$tmp/out" 2>/dev/null
  grep -qx "group  ------  FAIL!  (userinfo.txt: cannot keep the file's group: Operation not permitted)" "$tmp/out" ||
    { cat "$tmp/out"; fail "the group named the owner"; }
fi
# A dry run removes nothing, not even what a killed run left; it says what a
# real run would remove, and the real run removes it.
if command -v strace >/dev/null; then
  fresh; rm -rf "$tmp/out-tree/b" "$tmp/out-tree/c" "$tmp/out-tree/d" "$tmp/out-tree/e" "$tmp/out-tree/f"
  # A value to add, which takes a temporary file (one of the same length is
  # written into the file itself).
  printf '[OTHERS]\r\nQUOTA=5\r\n' > "$tmp/out-tree/a/userinfo.txt"
  strace -f -qq -o /dev/null -e trace=renameat2 -e inject=renameat2:signal=KILL:when=1 \
    "$prog" "$tmp/out-tree" >/dev/null 2>&1
  left=$(ls -A "$tmp/out-tree/a" | grep 'tmp-') || fail "the killed run left no temporary file"
  run --dry-run "$tmp/out-tree" >"$tmp/out" 2>"$tmp/err"
  [ -e "$tmp/out-tree/a/$left" ] || fail "the dry run removed a leftover"
  grep -q "$left: .*a real run removes it" "$tmp/err" || { cat "$tmp/err"; fail "dry run: no note"; }
  run "$tmp/out-tree" >"$tmp/out" 2>"$tmp/err"
  [ -e "$tmp/out-tree/a/$left" ] && fail "the real run kept a leftover"
  grep -q "$left: removed" "$tmp/err" || { cat "$tmp/err"; fail "real run: no note"; }
  # Stopped before the first folder: that says nothing about the folder.
  fresh
  strace -f -qq -o /dev/null -e trace=flock -e inject=flock:signal=TERM:when=1 \
    "$prog" "$tmp/out-tree" >/dev/null 2>"$tmp/err"
  grep -q 'stopped by signal 15 after 0 folders;' "$tmp/err" || { cat "$tmp/err"; fail "TERM at the start"; }
  grep -q warning "$tmp/err" && { cat "$tmp/err"; fail "a stopped run is warned about as the wrong folder"; }
fi
echo "cli ok"
