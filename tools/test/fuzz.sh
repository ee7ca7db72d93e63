#!/bin/sh
# Builds the edit fuzzer with clang (libFuzzer, ASan, UBSan) and runs it for
# SECONDS over the committed seeds (tests/ini_corpus) and its own corpus
# (build-fuzz/corpus). Prints libFuzzer's final figures.
#   tools/test/fuzz.sh [SECONDS]       (default 60)
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
mkdir -p build-fuzz/corpus
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Isrc fuzz/edit_fuzz.cpp src/ini/ini.cpp src/ini/reverse.cpp -o build-fuzz/edit_fuzz
# Seeds are replayed first; then new inputs are searched for the rest of the time.
build-fuzz/edit_fuzz -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 \
  -dict=fuzz/ini.dict build-fuzz/corpus fuzz/seeds tests/ini_corpus 2>&1 |
  grep -E '^(stat::|#[0-9]+ *DONE|==|SUMMARY|Done)' || true
# A crash leaves a file behind, and the run fails.
for left in crash-* leak-* timeout-*; do
  if [ -e "$left" ]; then
    echo "left behind: $left"
    exit 1
  fi
done
