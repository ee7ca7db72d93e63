#!/bin/sh
# Takes the README's pictures from the real windows on a virtual display:
# the Linux window before and after a press, and the Windows one under Wine;
# then both after a press at 200% display scale (QT_SCALE_FACTOR=2, and a
# Wine prefix at 192 dpi).
#   tools/gen/screenshots.sh BUILD BUILD_WINDOWS OUT_DIR
set -eu
build=$1
build_windows=$2
out=$(cd "$3" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
cleanup() {
  # The prefix's server would write its registry into the removed folder.
  [ ! -d "$tmp/wineprefix-192" ] || WINEPREFIX="$tmp/wineprefix-192" /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  chmod -R u+w "$tmp"
  rm -rf "$tmp"
}
trap cleanup EXIT

# linux BEFORE.png AFTER.png ("-" takes no picture)
linux() {
  rm -rf "$tmp/Inboxes"
  "$build/make-sample" "$tmp/Inboxes"
  cp "$build/utf8listing-helper" "$tmp/Inboxes/"
  "$tmp/Inboxes/utf8listing-helper" &
  pid=$!
  window=$(xdotool search --sync --onlyvisible --name 'UTFLISTING' | head -n 1)
  sleep 1
  snap() {
    [ "$1" != - ] || return 0
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xwd -root -silent > "$tmp/shot.xwd"
    python3 "$root/tools/gen/xwd2png.py" "$tmp/shot.xwd" "$out/$1" "$X" "$Y" "$WIDTH" "$HEIGHT"
  }
  snap "$1"
  xdotool windowfocus --sync "$window"
  xdotool key Return
  box=$(xdotool search --sync --onlyvisible --name '^Information$' | head -n 1)
  sleep 1
  xdotool windowfocus --sync "$box"
  xdotool key Return
  sleep 1
  snap "$2"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
linux linux-before.png linux-after.png
export QT_SCALE_FACTOR=2
linux - linux-200.png
unset QT_SCALE_FACTOR
SCREENSHOTS="$out" "$root/tests/e2e/win32_e2e.sh" "$build_windows/utf8listing-helper.exe" "$build_windows/win32_driver.exe" \
  "$build_windows/make-sample.exe"
"$root/tests/win32_dpi_prefix.sh" "$tmp/wineprefix-192" 192
mkdir "$tmp/shots-200"
WINEPREFIX="$tmp/wineprefix-192" SCREENSHOTS="$tmp/shots-200" \
  "$root/tests/e2e/win32_e2e.sh" "$build_windows/utf8listing-helper.exe" "$build_windows/win32_driver.exe" \
  "$build_windows/make-sample.exe"
cp "$tmp/shots-200/windows-after.png" "$out/windows-200.png"
