#!/bin/sh
# Makes a fresh Wine prefix for the tests (WINEPREFIX, default
# build-windows/wineprefix), with the program's font mapped to an installed
# Ming face so that its Chinese texts render.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$here/build-windows/wineprefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
/usr/lib/wine/wineserver64 -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
substitutes='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
/usr/lib/wine/wine64 reg add "$substitutes" /v "細明體" /d "AR PL UMing TW" /f >/dev/null
/usr/lib/wine/wine64 reg add "$substitutes" /v "PMingLiU" /d "AR PL UMing TW" /f >/dev/null
# The message box's font has no Chinese: let it fall back to the Ming face.
link='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
/usr/lib/wine/wine64 reg add "$link" /v "Tahoma" /t REG_MULTI_SZ /d "uming.ttc,AR PL UMing TW" /f >/dev/null
/usr/lib/wine/wineserver64 -w
