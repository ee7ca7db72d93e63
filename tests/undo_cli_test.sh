#!/bin/sh
# The command line's journal and undo: the journal's file, the undo's lines,
# --dry-run, --json, exit codes, and journals that must be refused whole.
#   undo_cli_test.sh PROGRAM
set -eu
prog=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp"; rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
run() { "$prog" "$@"; }

mkdir -p "$tmp/in/zero" "$tmp/in/empty" "$tmp/in/new" "$tmp/in/one" "$tmp/side"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' > "$tmp/in/zero/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=\r\n' > "$tmp/in/empty/userinfo.txt"
printf '[MAIN]\nA=1' > "$tmp/in/new/userinfo.txt"
printf '[OTHERS]\r\nUTF8LISTING=1\r\n' > "$tmp/in/one/userinfo.txt"
cp -r "$tmp/in" "$tmp/orig"
j="$tmp/side/run.journal"

set +e
# The journal's file: new, outside FOLDER, never an existing file.
run --journal "$tmp/in/zero/run.journal" "$tmp/in" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 2 ] || fail "a journal inside FOLDER must exit 2, got $rc"
grep -q 'the journal must not lie inside the folder it is of' "$tmp/err" || { cat "$tmp/err"; fail "inside reason"; }
diff -r "$tmp/orig" "$tmp/in" >/dev/null || fail "a refused journal changed a file"
printf 'x' > "$tmp/side/taken"
run --journal="$tmp/side/taken" "$tmp/in" >/dev/null 2>&1; [ $? -eq 2 ] || fail "an existing journal must exit 2"
[ "$(cat "$tmp/side/taken")" = x ] || fail "an existing file was written"
run --journal >/dev/null 2>&1; [ $? -eq 2 ] || fail "--journal without FILE must exit 2"
run --undo "$j" "$tmp/in" >/dev/null 2>&1; [ $? -eq 2 ] || fail "--undo takes no FOLDER"
run --undo "$j" --journal "$tmp/side/x" >/dev/null 2>&1; [ $? -eq 2 ] || fail "--undo with --journal"

run --journal "$j" "$tmp/in" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || { cat "$tmp/err"; fail "a journalled run must exit 0, got $rc"; }
[ "$(stat -c %a "$j")" = 600 ] || fail "the journal must be mode 600"
[ "$(grep -c '"seq"' "$j")" -eq 3 ] || { cat "$j"; fail "three records"; }
head -1 "$j" | grep -q '^{"journal":"utf8listing-sweep","version":1,' || fail "the first line"
tail -1 "$j" | grep -q '^{"end":3,' || fail "the last line"

# The undo: a dry run first, then the real one, then again.
run --undo "$j" --dry-run >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || { cat "$tmp/err"; fail "a dry undo must exit 0, got $rc"; }
sort "$tmp/out" | cmp -s - /dev/fd/3 3<<'LINES' || { cat "$tmp/out"; fail "dry-run undo lines"; }
empty  ------  WOULD UNDO (dry run)
new  ------  WOULD UNDO (dry run)
zero  ------  WOULD UNDO (dry run)
LINES
grep -q 'UTF8LISTING=1' "$tmp/in/zero/userinfo.txt" || fail "a dry undo wrote"
run --undo "$j" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || { cat "$tmp/err"; fail "the undo must exit 0, got $rc"; }
sort "$tmp/out" | cmp -s - /dev/fd/3 3<<'LINES' || { cat "$tmp/out"; fail "undo lines"; }
empty  ------  UNDONE!
new  ------  UNDONE!
zero  ------  UNDONE!
LINES
grep -qx 'utf8listing-sweep: 3 user folders in the journal: 3 undone, 0 with nothing to undo, 0 failed' "$tmp/err" ||
  { cat "$tmp/err"; fail "undo summary"; }
diff -r "$tmp/orig" "$tmp/in" >/dev/null || fail "the undo did not give every file back byte for byte"
run --undo "$j" --json >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || fail "undo again must exit 0, got $rc"
python3 - "$tmp/out" <<'PY' || fail "undo JSON"
import json, sys
*folders, summary = [json.loads(l) for l in open(sys.argv[1])]
assert sorted((f["folder"], f["result"]) for f in folders) == [
    ("empty", "nothing_to_undo"), ("new", "nothing_to_undo"), ("zero", "nothing_to_undo")], folders
assert summary == {"summary": {"seen": 3, "undone": 0, "nothing_to_undo": 3, "failed": 0}, "changed": False,
                   "dry_run": False, "complete": True}, summary
PY
diff -r "$tmp/orig" "$tmp/in" >/dev/null || fail "undo twice changed a file"

# A value changed since is left, with FAIL and exit 1.
run --journal "$tmp/side/two.journal" "$tmp/in" >/dev/null 2>&1
printf '[OTHERS]\r\nUTF8LISTING=2\r\n' > "$tmp/in/zero/userinfo.txt"
run --undo "$tmp/side/two.journal" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 1 ] || fail "a changed value must exit 1, got $rc"
grep -qx "zero  ------  FAIL!  (userinfo.txt: UTF8LISTING reads '2' now, not the '1' the sweep wrote; left as it is)" \
  "$tmp/out" || { cat "$tmp/out"; fail "changed value line"; }
grep -q 'UTF8LISTING=2' "$tmp/in/zero/userinfo.txt" || fail "a changed value was touched"

# Journals refused whole: nothing changes, exit 2, the reason on stderr.
run --journal "$tmp/side/three.journal" "$tmp/in" >/dev/null 2>&1
cp -r "$tmp/in" "$tmp/now"
head -c 300 "$tmp/side/three.journal" > "$tmp/side/cut.journal"
sed 's/"offset":22/"offset":23/' "$tmp/side/three.journal" > "$tmp/side/edited.journal"
printf '[OTHERS]\r\n' > "$tmp/side/not.journal"
for bad in cut:'is cut off' edited:'does not match its check' not:'not a journal of utf8listing-sweep' \
           missing:'cannot read the journal'; do
  name=${bad%%:*}
  run --undo "$tmp/side/$name.journal" >"$tmp/out" 2>"$tmp/err"; rc=$?
  [ $rc -eq 2 ] || fail "$name journal must exit 2, got $rc"
  grep -q "${bad#*:}" "$tmp/err" || { cat "$tmp/err"; fail "$name journal's reason"; }
  grep -q 'nothing was changed' "$tmp/err" || { cat "$tmp/err"; fail "$name journal: say nothing was changed"; }
  diff -r "$tmp/now" "$tmp/in" >/dev/null || fail "a $name journal changed a file"
done
# Another folder at the journal's path (a copy put in its place): refused.
mv "$tmp/in" "$tmp/in.moved" && cp -a "$tmp/in.moved" "$tmp/in"
run --undo "$tmp/side/three.journal" >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 2 ] || fail "a journal of another folder must exit 2, got $rc"
grep -q 'not the folder the journal is of' "$tmp/err" || { cat "$tmp/err"; fail "another folder's reason"; }
diff -r "$tmp/now" "$tmp/in" >/dev/null || fail "a journal of another folder changed a file"
echo "undo_cli_test: ok"
