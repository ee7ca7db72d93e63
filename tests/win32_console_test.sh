#!/bin/sh
# The Windows command line on a console (Wine's, on a pseudo-terminal): names
# show right whatever the console's code page, and that code page is left as
# it was. Redirected output (UTF-8) is checked by cli_test.sh.
#   win32_console_test.sh PROGRAM CODEPAGES RUNNER   (CODEPAGES: tests/win32_codepages.cpp)
set -eu
prog=$1
codepages=$2
runner=$3
command -v script >/dev/null || { echo "no script(1): skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
windows() { case $1 in /*) set -- "$1" ;; *) set -- "$PWD/$1" ;; esac; printf 'Z:%s' "$1" | tr / '\\'; }

mkdir -p "$tmp/in/使用者" "$tmp/in/plain"
printf '[OTHERS]\r\nUTF8LISTING=0\r\n' > "$tmp/in/使用者/userinfo.txt"
# 437 has no Chinese: bytes written as they are would show as other letters.
cp=$(windows "$codepages")
LC_ALL=C.UTF-8 script -qec "$runner cmd /c 'chcp 437 & $cp & $(windows "$prog") --dry-run $(windows "$tmp/in") & $cp'" \
  "$tmp/console" >/dev/null 2>&1 || { cat "$tmp/console"; fail "the run under a console"; }
grep -q '使用者  ------  WOULD CHANGE (dry run)' "$tmp/console" || { cat -v "$tmp/console"; fail "name on the console"; }
[ "$(grep -c 'console code pages: input 437, output 437' "$tmp/console")" -eq 2 ] ||
  { cat -v "$tmp/console"; fail "the code pages were changed"; }
grep -q 'UTF8LISTING=0' "$tmp/in/使用者/userinfo.txt" || fail "dry run wrote"
echo "console ok"
