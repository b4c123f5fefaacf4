#!/usr/bin/env bash
# Installs what is missing, builds from scratch and runs every test: the unit
# and end-to-end tests, then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test

rm -rf build-test build-asan
scripts/build.sh build-test
ctest --test-dir build-test --output-on-failure -j 2 --timeout 600

scripts/build.sh build-asan -DPORTAVA_SANITIZE=ON -DPORTAVA_UNIT_TESTS_ONLY=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j 2 -L unit --timeout 600
