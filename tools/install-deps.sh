#!/bin/sh
# Installs the Debian packages the build needs, and only those missing.
#   tools/install-deps.sh run    what building and starting the program needs
#   tools/install-deps.sh test   that, plus what the tests need
set -eu
lean=""
want="cmake make g++ qt6-base-dev fonts-arphic-uming"
if [ "${1:-run}" = test ]; then
  want="$want libgtest-dev libgmock-dev xvfb xauth xdotool x11-apps x11-utils g++-mingw-w64-x86-64 wine64 strace attr acl"
  # file: CPack's .deb step; e2fsprogs and mount: chattr and the ext4 image of the
  # power-cut test (a minimal Debian root has none of them); lintian: the packages' check.
  want="$want clang libclang-rt-14-dev dpkg-dev file e2fsprogs mount lintian"
  want="$want python3"
  # Only the core: its recommends pull in every collection, some 340 MB.
  lean="ansible-core"
elif [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # No display: the window is started on a virtual one.
  want="$want xvfb xauth"
fi
missing() {
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || printf ' %s' "$pkg"
  done
}
missing=$(missing $want)
missing_lean=$(missing $lean)
[ -z "$missing$missing_lean" ] && exit 0
echo "Installing:$missing$missing_lean"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update
[ -z "$missing" ] || DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y $missing
[ -z "$missing_lean" ] || DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing_lean
