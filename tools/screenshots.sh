#!/bin/sh
# Takes the README's pictures from the real windows on a virtual display:
# the Linux window before and after a press, and the Windows one under Wine.
#   tools/screenshots.sh BUILD BUILD_WINDOWS OUT_DIR
set -eu
build=$1
build_windows=$2
out=$(cd "$3" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp"; rm -rf "$tmp"' EXIT

linux() {
  "$root/tools/make-sample.sh" "$tmp/Inboxes"
  cp "$build/utf8listing-helper" "$tmp/Inboxes/"
  "$tmp/Inboxes/utf8listing-helper" &
  pid=$!
  window=$(xdotool search --sync --onlyvisible --name 'UTFLISTING' | head -n 1)
  sleep 1
  snap() {
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xwd -root -silent > "$tmp/shot.xwd"
    python3 "$root/tools/xwd2png.py" "$tmp/shot.xwd" "$out/$1" "$X" "$Y" "$WIDTH" "$HEIGHT"
  }
  snap linux-before.png
  xdotool windowfocus --sync "$window"
  xdotool key Return
  box=$(xdotool search --sync --onlyvisible --name '^Information$' | head -n 1)
  sleep 1
  xdotool windowfocus --sync "$box"
  xdotool key Return
  sleep 1
  snap linux-after.png
  kill "$pid"
}

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
linux
SCREENSHOTS="$out" "$root/tests/e2e/win_e2e.sh" "$build_windows/utf8listing-helper.exe" "$build_windows/win_driver.exe"
