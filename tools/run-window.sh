#!/bin/sh
# Starts the window program as users do: copied into an Inboxes folder and
# started from there. Without a folder given, a fresh sample is made.
#   tools/run-window.sh BUILD [INBOXES]
set -eu
build=$1
inboxes=${2:-}
if [ -z "$inboxes" ]; then
  inboxes="$build/sample/Inboxes"
  "$build/make-sample" "$inboxes"
  echo "Sample Inboxes folder: $inboxes"
fi
[ -d "$inboxes" ] || { echo "No such folder: $inboxes" >&2; exit 2; }
cp "$build/utf8listing-helper" "$inboxes/utf8listing-helper"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display here: starting it on a virtual one (Xvfb); nothing will be visible." >&2
  exec xvfb-run -a "$inboxes/utf8listing-helper"
fi
exec "$inboxes/utf8listing-helper"
