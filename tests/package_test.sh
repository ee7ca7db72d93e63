#!/bin/sh
# Makes the package from a built tree and checks it: on Linux the .deb is
# installed on this machine, its programs are run from where it put them, and
# it is removed again; on Windows the .zip must hold both programs.
#   tests/package_test.sh BUILD_DIR deb|zip [SOURCE_DIR]
set -eu
build=$1
kind=$2
source=${3:-}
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
# Without the window, the package has a name of its own and stands in for
# the full one.
if [ -n "$source" ]; then
  cmake -S "$source" -B "$out/cli" -DUTF8LISTING_BUILD_GUI=OFF -DUTF8LISTING_BUILD_TESTS=OFF \
    -DUTF8LISTING_BUILD_BENCHMARKS=OFF >/dev/null || fail "configuring without the window"
  grep -q 'set(CPACK_PACKAGE_NAME "utf8listing-sweep")' "$out/cli/CPackConfig.cmake" || fail "window-less package name"
  grep -q 'set(CPACK_DEBIAN_PACKAGE_CONFLICTS "utf8listing-helper")' "$out/cli/CPackConfig.cmake" ||
    fail "window-less package must conflict with the full one"
  [ "$package" = utf8listing-helper ] || fail "full package name: $package"
  dpkg-deb -f "$deb" Conflicts | grep -qx utf8listing-sweep || fail "the full package must conflict with the other"
fi
echo "ok: $version installed, run and removed"
