#!/bin/sh
# The command-line program reads with the code page it is given, and refuses
# what no edit can make read 1 under both readings of a file.
#   codepage_cli_test.sh PROGRAM
set -eu
prog=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# In Big5 the comment's B3 5D is one character, so the header is OTHERS;
# byte by byte that ']' closes a header of another name.
make_tree() {
  rm -rf "$tmp/in"
  mkdir -p "$tmp/in/big5" "$tmp/in/be" "$tmp/in/bom"
  printf '[OTHERS] ;\263]\r\nUTF8LISTING=0\r\n' > "$tmp/in/big5/userinfo.txt"
  printf '\376\377\000[\000O\000T\000H\000E\000R\000S\000]\000\n\000U\000T\000F\0008\000L\000I\000S\000T\000I\000N\000G\000=\0001' \
    > "$tmp/in/be/userinfo.txt"
  printf '\357\273\277[OTHERS]\r\nUTF8LISTING=1\r\n' > "$tmp/in/bom/userinfo.txt"
}

for how in option environment; do
  make_tree
  set +e
  if [ $how = option ]; then
    "$prog" --codepage 950 "$tmp/in" >"$tmp/out" 2>"$tmp/err"
  else
    UTF8LISTING_CODEPAGE=950 "$prog" "$tmp/in" >"$tmp/out" 2>"$tmp/err"
  fi
  rc=$?
  set -e
  [ $rc -eq 1 ] || fail "$how: the big-endian file must fail, exit $rc"
  printf '[OTHERS] ;\263]\r\nUTF8LISTING=1\r\n' | cmp -s - "$tmp/in/big5/userinfo.txt" || fail "$how: Big5 edit"
  grep -qx 'big5  ------  OK!' "$tmp/out" || fail "$how: Big5 line"
  grep -q '^be  ------  FAIL!  (userinfo.txt: a UTF-16 big-endian file' "$tmp/out" || { cat "$tmp/out"; fail "$how: big-endian line"; }
  # Read 1 with the mark skipped, but not with the mark as text: a break
  # after the mark makes the header seen either way.
  grep -qx 'bom  ------  OK!' "$tmp/out" || fail "$how: marked file line"
  printf '\357\273\277\r\n[OTHERS]\r\nUTF8LISTING=1\r\n' | cmp -s - "$tmp/in/bom/userinfo.txt" || fail "$how: marked file edit"
done

# A dry run reports the refusal too, and writes nothing.
make_tree
set +e
"$prog" --dry-run --codepage 950 "$tmp/in" >"$tmp/out" 2>"$tmp/err"; rc=$?
set -e
[ $rc -eq 1 ] || fail "dry run: the big-endian file must fail, exit $rc"
grep -q '^be  ------  WOULD FAIL (dry run)  (userinfo.txt: a UTF-16' "$tmp/out" || fail "dry run: big-endian line"
grep -qx 'big5  ------  WOULD CHANGE (dry run)' "$tmp/out" || fail "dry run: Big5 line"
printf '[OTHERS] ;\263]\r\nUTF8LISTING=0\r\n' | cmp -s - "$tmp/in/big5/userinfo.txt" || fail "dry run wrote"

# Byte by byte by default: the comment's ']' ends the header.
make_tree
"$prog" "$tmp/in" >/dev/null 2>&1 || true
printf '[OTHERS] ;\263]\r\nUTF8LISTING=0\r\n[OTHERS]\r\nUTF8LISTING=1\r\n' | cmp -s - "$tmp/in/big5/userinfo.txt" ||
  fail "byte-wise edit"

for bad in "" x 9x -1 0 1252x 12345 70000; do
  set +e
  "$prog" --codepage "$bad" "$tmp/in" >/dev/null 2>&1; rc=$?
  set -e
  [ $rc -eq 2 ] || fail "--codepage '$bad' must exit 2, got $rc"
done
"$prog" "$tmp/in" --codepage >/dev/null 2>&1 && fail "--codepage without a number"
echo "codepage CLI test passed"
