#!/usr/bin/env bash
# Runs every test of the project on a fresh Debian 12 machine:
#   1. installs the packages of scripts/packages.txt and checks that no
#      library includes a header of a library above it,
#   2. builds and runs the unit and integration suite (build/release),
#   3. the same suite under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan),
#   4. the multi-threaded tests under ThreadSanitizer (build/tsan),
#   5. every libFuzzer target for FUZZ_SECONDS seconds (build/fuzz).
# After each suite no program of its build tree may still be running.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/deps.sh

section() { printf '\n==== %s ====\n' "$*"; }

section "library layering"
bash scripts/check-layers.sh

section "release build and tests"
bash scripts/build.sh release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/release -j "$jobs" --output-on-failure
bash scripts/check-strays.sh build/release

section "ASan + UBSan build and tests"
bash scripts/build.sh asan -DCMAKE_BUILD_TYPE=Debug -DTNV_SANITIZE=ON -DTNV_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure
bash scripts/check-strays.sh build/asan

section "TSan build and multi-threaded tests"
bash scripts/build.sh tsan -DCMAKE_BUILD_TYPE=Debug -DTNV_TSAN=ON -DTNV_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 suppressions=$root/scripts/tsan.supp" ctest --test-dir build/tsan -j "$jobs" --no-tests=ignore --output-on-failure
bash scripts/check-strays.sh build/tsan

section "fuzz targets"
CC=clang CXX=clang++ bash scripts/build.sh fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTNV_FUZZ=ON -DTNV_BENCH=OFF
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"

section "all tests passed"
