#!/usr/bin/env bash
# Installs what is missing, builds from scratch and runs every test:
#  1. the unit and end-to-end tests;
#  2. the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer,
#     and every libFuzzer target on its corpus for 20 s, from one clang build
#     whose libraries carry both the sanitizers and the fuzzers' coverage;
#  3. the unit tests and the end-to-end suites that drive the engine's threads
#     hardest (web proxy and its load, console, mappings, DNS) under
#     ThreadSanitizer, which drives a ThreadSanitizer build of the engine.
# The whole run stays within about 25 minutes on two cores.
# Each stage says how long the run has taken so far.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test

started=$(date +%s)
stage() { echo "=== $* (at $(($(date +%s) - started)) s)"; }

rm -rf build-test build-asan build-tsan

stage "build and run the unit and end-to-end tests"
scripts/build.sh build-test
ctest --test-dir build-test --output-on-failure -j 2 --timeout 600

stage "unit tests under AddressSanitizer, and every fuzz target for 20 s on its corpus"
CC=clang CXX=clang++ scripts/build.sh build-asan -DPORTAVA_SANITIZER=address -DPORTAVA_UNIT_TESTS_ONLY=ON \
  -DPORTAVA_FUZZ=ON -DPORTAVA_FUZZ_SECONDS=20
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j 2 -L unit --timeout 600
ctest --test-dir build-asan --output-on-failure -j 2 -L fuzz

stage "unit and end-to-end tests under ThreadSanitizer"
scripts/build.sh build-tsan -DPORTAVA_SANITIZER=thread
# Every report fails: a test program exits with 66, and an engine's report
# (written to its output, which the end-to-end helpers read) fails its
# scenario. The suppressions file says why each entry is benign.
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
ctest --test-dir build-tsan --output-on-failure -j 2 --timeout 900 -L unit
ctest --test-dir build-tsan --output-on-failure -j 2 --timeout 900 -R '^e2e_test_(www|www_load|remote|mapping|dns)$'
unset TSAN_OPTIONS

stage "done"
