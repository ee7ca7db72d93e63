#!/bin/sh
# Makes the package from a built tree and checks it: on Linux the .deb is
# installed on this machine, its programs are run from where it put them, and
# it is removed again; on Windows the .zip must hold both programs.
#   tests/package_test.sh BUILD_DIR deb|zip
set -eu
build=$1
kind=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
fail() { echo "FAILED: $*" >&2; exit 1; }
if [ "$kind" = zip ]; then
  zip=$(ls "$out"/*.zip) || fail "no .zip made"
  listing=$(cmake -E tar tf "$zip")
  for exe in utf8listing-helper.exe utf8listing-sweep.exe; do
    echo "$listing" | grep -q "/$exe\$" || fail "$exe missing from $zip"
  done
  echo "ok: $(basename "$zip") holds both programs"
  exit 0
fi
# Installing needs root; other users skip.
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
deb=$(ls "$out"/*.deb) || fail "no .deb made"
package=$(dpkg-deb -f "$deb" Package)
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" &&
  fail "$package is installed already; this test would replace it"
trap 'dpkg -r "$package" >/dev/null 2>&1 || true; rm -rf "$out"' EXIT
dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb"
version=$(/usr/bin/utf8listing-sweep --version)
[ "$version" = "utf8listing-sweep $(dpkg-deb -f "$deb" Version)" ] || fail "version: $version"
for f in /usr/bin/utf8listing-helper /usr/share/applications/utf8listing-helper.desktop \
  /usr/share/icons/hicolor/32x32/apps/utf8listing-helper.png; do
  [ -e "$f" ] || fail "$f not installed"
done
dpkg -r "$package" >/dev/null || fail "dpkg -r $package"
[ ! -e /usr/bin/utf8listing-sweep ] || fail "not removed"
echo "ok: $version installed, run and removed"
