#!/bin/sh
# The Windows window program under Wine, on a display (Xvfb), as a user runs
# it: copied into a sample Inboxes folder and started there. Pressed once by
# our driver, then by real Enter and Space keys; lines, box and files checked.
#   win32_e2e.sh HELPER.exe DRIVER.exe SAMPLE.exe   (SCREENSHOTS=DIR also saves pictures)
set -eu
helper=$1
driver=$2
sample=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
wine="$root/tools/test/wine-run.sh"
tmp=$(mktemp -d)
helper_pid=""
cleanup() {
  [ -z "$helper_pid" ] || kill "$helper_pid" 2>/dev/null || true
  chmod -R u+w "$tmp"
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || fail "needs a display (run under xvfb-run)"
# The driver finds the window by its caption: there must be only ours.
if xdotool search --onlyvisible --name 'UTFLISTING' >/dev/null 2>&1; then fail "another window of the program is open"; fi

"$wine" "$sample" "Z:$tmp/Inboxes"
cp "$helper" "$tmp/Inboxes/utf8listing-helper.exe"
"$wine" "$tmp/Inboxes/utf8listing-helper.exe" &
helper_pid=$!

window=$(xdotool search --sync --onlyvisible --name 'UTFLISTING' | head -n 1)
shot() {
  [ -n "${SCREENSHOTS:-}" ] || return 0
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xwd -root -silent > "$tmp/shot.xwd"
  python3 "$root/tools/gen/xwd2png.py" "$tmp/shot.xwd" "$SCREENSHOTS/$1" "$X" "$Y" "$WIDTH" "$HEIGHT"
}
shot windows-before.png

# A press by the driver: lines, the box and its text.
"$wine" "$driver" "Z:$tmp/run1.txt" press || { cat "$tmp/run1.txt"; fail "driver"; }
grep -qx 'button: 開始幫我改' "$tmp/run1.txt" || fail "button text"
grep -qx 'box: 完成' "$tmp/run1.txt" || { cat "$tmp/run1.txt"; fail "box text"; }
grep -qx 'box closed: yes' "$tmp/run1.txt" || fail "box not dismissed"
sed -n '/^memo:$/,$p' "$tmp/run1.txt" | tail -n +2 | tr -d '\r' | grep . | sort > "$tmp/lines1"
printf '%s\n' 'alice  ------  OK!' 'bob  ------  PASS!' 'carol  ------  OK!' 'dave  ------  PASS!' \
  'erin  ------  OK!' 'frank  ------  FAIL!  (userinfo.txt is read-only)' | cmp -s - "$tmp/lines1" || { cat "$tmp/lines1"; fail "first run's lines"; }
grep -q 'UTF8LISTING=1' "$tmp/Inboxes/alice/userinfo.txt" || fail "alice not edited"
grep -q 'UTF8LISTING=0' "$tmp/Inboxes/frank/userinfo.txt" || fail "read-only frank was written"
[ ! -e "$tmp/Inboxes/dave/userinfo.txt" ] || fail "a missing settings file was created"
shot windows-after.png

# Real keys on the focused button: Enter, then Space; each appends a block.
for key in Return space; do
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
  xdotool key --clearmodifiers "$key"
  "$wine" "$driver" "Z:$tmp/run-$key.txt" none || { cat "$tmp/run-$key.txt"; fail "$key did not start a sweep"; }
  grep -qx 'box: 完成' "$tmp/run-$key.txt" || fail "$key: box text"
done
sed -n '/^memo:$/,$p' "$tmp/run-space.txt" | tail -n +2 | tr -d '\r' | grep . > "$tmp/all"
[ "$(wc -l < "$tmp/all")" -eq 18 ] || { cat "$tmp/all"; fail "three blocks of six lines expected"; }
tail -n 12 "$tmp/all" | grep -v -e 'PASS!$' -e '^frank  ------  FAIL!  (userinfo.txt is read-only)$' && fail "later runs must be PASS (and frank FAIL)"

"$wine" "$driver" "Z:$tmp/close.txt" close
wait "$helper_pid" || fail "the program did not exit with 0"
helper_pid=""
echo "windows e2e ok"
