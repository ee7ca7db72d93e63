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
  /usr/share/icons/hicolor/32x32/apps/utf8listing-helper.png /usr/share/man/man1/utf8listing-helper.1.gz \
  /usr/share/man/man1/utf8listing-sweep.1.gz /usr/share/bash-completion/completions/utf8listing-sweep \
  /usr/share/doc/utf8listing-helper/copyright /usr/share/doc/utf8listing-helper/changelog.gz; do
  [ -e "$f" ] || fail "$f not installed"
done
# Built as Debian builds its own: a read-only symbol table, resolved at start.
for exe in /usr/bin/utf8listing-helper /usr/bin/utf8listing-sweep; do
  readelf -lW "$exe" | grep -q GNU_RELRO || fail "$exe: no RELRO"
  readelf -dW "$exe" | grep -q 'FLAGS.*NOW' || fail "$exe: not linked with -z now"
done
# The completion offers the options and their values.
completion=$(bash -c '. /usr/share/bash-completion/completions/utf8listing-sweep
  COMP_WORDS=(utf8listing-sweep --codepage = 95); COMP_CWORD=3; _utf8listing_sweep; echo "${COMPREPLY[*]}"
  COMP_WORDS=(utf8listing-sweep --di); COMP_CWORD=1; _utf8listing_sweep; echo "${COMPREPLY[*]}"')
[ "$completion" = "950
--diff" ] || fail "bash completion: $completion"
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
  cmake --build "$out/cli" -j 6 >/dev/null || fail "building without the window"
  cpack --config "$out/cli/CPackConfig.cmake" -B "$out/cli/package" >/dev/null
  cli_deb=$(ls "$out"/cli/package/*.deb) || fail "no window-less .deb made"
  # Its documents under its own name, and only its own man page.
  listing=$(dpkg-deb -c "$cli_deb")
  for f in ./usr/share/doc/utf8listing-sweep/README.md ./usr/share/doc/utf8listing-sweep/copyright \
    ./usr/share/doc/utf8listing-sweep/changelog.gz ./usr/share/man/man1/utf8listing-sweep.1.gz; do
    echo "$listing" | grep -q " $f\$" || fail "$f missing from $cli_deb"
  done
  echo "$listing" | grep -q 'utf8listing-helper' && fail "the window-less package holds something of the window's"
  dpkg-deb --fsys-tarfile "$cli_deb" | tar -xO ./usr/share/man/man1/utf8listing-sweep.1.gz | zcat |
    grep -q 'utf8listing\\-helper' && fail "the window-less man page points to the window's, which it lacks"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/utf8listing-sweep.1.gz | zcat |
    grep -q 'utf8listing\\-helper (1)' || fail "the full package's man page should point to the window's"
  # Debian's checker finds no error and no warning in either package.
  command -v lintian >/dev/null || fail "no lintian (tools/install-deps.sh test installs it)"
  for d in "$deb" "$cli_deb"; do
    lintian --fail-on error,warning "$d" >"$out/lintian" 2>&1 || { cat "$out/lintian"; fail "lintian: $(basename "$d")"; }
  done
fi
echo "ok: $version installed, run and removed"
