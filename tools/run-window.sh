#!/bin/sh
# Starts the window program as users do: copied into an Inboxes folder and
# started from there. Without a folder given, a fresh sample is made. Without
# a display, on a virtual one, saying which and how to look at it.
#   tools/run-window.sh BUILD [INBOXES]
set -eu
build=$1
inboxes=${2:-}
headless=
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || headless=1
if [ -z "$inboxes" ]; then
  inboxes="$build/sample/Inboxes"
  "$build/make-sample" "$inboxes"
  echo "Sample Inboxes folder: $inboxes"
elif [ -n "$headless" ]; then
  # A server without a display: the window cannot be seen or pressed there.
  cat <<MSG
No display here. This copies the window program into $inboxes and starts it
on a virtual display, where it waits for a press that nobody can see to make.
On a server, the command line does the same job without a window:
  $build/utf8listing-sweep --dry-run $inboxes     # what would change, writes nothing
  $build/utf8listing-sweep $inboxes               # the change
MSG
fi
[ -d "$inboxes" ] || { echo "No such folder: $inboxes" >&2; exit 2; }
# Without its debugging symbols: it lands in the user's data folder.
strip -o "$inboxes/utf8listing-helper" "$build/utf8listing-helper" 2>/dev/null ||
  cp "$build/utf8listing-helper" "$inboxes/utf8listing-helper"
if [ -n "$headless" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
    cat <<MSG
No display here: the window runs on virtual display $DISPLAY (Xvfb), which no screen shows.
To look at it from another terminal, take a picture of that display:
  DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY xwd -root -silent > shot.xwd
  python3 tools/gen/xwd2png.py shot.xwd shot.png     # xwd: Debian package x11-apps
or press its button: DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY xdotool key Return
(Debian package xdotool). Ctrl+C ends it.
MSG
    exec "$0"' "$inboxes/utf8listing-helper"
fi
exec "$inboxes/utf8listing-helper"
