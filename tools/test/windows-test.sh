#!/bin/sh
# Cross-builds the Windows programs and their tests, and runs the tests under
# Wine on a virtual display, in a fresh Wine prefix.
#   tools/test/windows-test.sh [BUILD_DIR]  (default build-windows)
set -eu
cd "$(dirname "$0")/../.."
build=${1:-build-windows}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DUTF8LISTING_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs"
WINEPREFIX="$PWD/$build/wineprefix" tools/test/wine-prefix.sh
WINEPREFIX="$PWD/$build/wineprefix" xvfb-run -a -s "-screen 0 1024x768x24" \
  ctest --test-dir "$build" --output-on-failure
