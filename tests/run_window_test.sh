#!/bin/sh
# `make run`'s last step on a machine without a display: it says which
# virtual display the window is on, and what it prints to look at it works;
# given a folder, it says what it does there and points to the command line.
#   run_window_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
tmp=$(mktemp -d)
pid=
stop() { [ -z "$pid" ] || kill -TERM "-$pid" 2>/dev/null || true; pid=; }
trap 'stop; rm -rf "$tmp"' EXIT
fail() { cat "$tmp/out" >&2; echo "FAILED: $*" >&2; exit 1; }

# start [INBOXES]: the script in a process group of its own, until it has said
# where the window is.
start() {
  : >"$tmp/out"
  # exec: the job's own process becomes the group's leader.
  (cd "$source" && exec env -u DISPLAY -u WAYLAND_DISPLAY setsid tools/run-window.sh "$build" "$@" >"$tmp/out" 2>&1) &
  pid=$!
  for _ in $(seq 100); do
    grep -q 'Ctrl+C ends it' "$tmp/out" && return 0
    sleep 0.1
  done
  fail "no word of the virtual display"
}

start
grep -q '^No display here: the window runs on virtual display :[0-9]* (Xvfb)' "$tmp/out" || fail "which display"
# Follow its own words: the picture of that display, taken as it says.
look=$(grep 'xwd -root' "$tmp/out" | sed 's/ > shot.xwd$//')
for _ in $(seq 50); do
  (cd "$tmp" && eval "$look") >"$tmp/shot.xwd" 2>/dev/null && python3 "$source/tools/gen/xwd2png.py" "$tmp/shot.xwd" "$tmp/shot.png" &&
    break
  sleep 0.2
done
[ -s "$tmp/shot.png" ] || fail "the picture as told could not be taken"
# And its button pressed as it says: the sample's files change.
ones() { grep -l 'UTF8LISTING=1' "$build"/sample/Inboxes/*/userinfo.txt 2>/dev/null | wc -l; }
before=$(ones)
press=$(grep -o 'DISPLAY=[^ ]* XAUTHORITY=[^ ]* xdotool key Return' "$tmp/out") || fail "no way to press"
for _ in $(seq 50); do
  eval "$press" 2>/dev/null
  sleep 0.2
  [ "$(ones)" -gt "$before" ] && break
done
[ "$(ones)" -gt "$before" ] || fail "pressed as told, nothing changed"
stop

mkdir "$tmp/Inboxes"
start "$tmp/Inboxes"
grep -q "^No display here. This copies the window program into $tmp/Inboxes" "$tmp/out" || fail "what it does"
grep -q "$build/utf8listing-sweep --dry-run $tmp/Inboxes" "$tmp/out" || fail "no pointer to the command line"
[ -x "$build/utf8listing-sweep" ] || fail "the command line it points to is not built"
[ "$(wc -c <"$tmp/Inboxes/utf8listing-helper")" -lt "$(wc -c <"$build/utf8listing-helper")" ] ||
  fail "the copy in the data folder keeps its debugging symbols"
stop
echo "run-window ok"
