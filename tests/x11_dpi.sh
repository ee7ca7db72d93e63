#!/bin/sh
# Runs COMMAND on a virtual X display whose desktop asks for DPI dots per inch
# (Xft.dpi, as desktops set it for a display scale: 144 is 150%).
#   x11_dpi.sh DPI COMMAND [ARG...]
set -eu
if [ -z "${X11_DPI_INNER:-}" ]; then
  # No reset when a client leaves, or the setting would go with it.
  X11_DPI_INNER=1 exec xvfb-run -a -s "-noreset -screen 0 1280x1024x24" "$0" "$@"
fi
dpi=$1
shift
# Qt reads the setting only up to a line break.
xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$dpi
"
exec "$@"
