#!/bin/sh
# Makes a fresh Wine prefix whose screen has DPI dots per inch (144 is 150%,
# 192 is 200% display scale), as Windows keeps it for the user.
#   win32_dpi_prefix.sh PREFIX DPI
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$1"
"$root/tools/test/wine-prefix.sh"
"$root/tools/test/wine-run.sh" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$2" /f >/dev/null
/usr/lib/wine/wineserver64 -w
