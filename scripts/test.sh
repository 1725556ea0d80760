#!/usr/bin/env bash
# Builds the project under AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors) and runs every test. Pass another preset (release,
# tsan) to test that build instead.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
scripts/build.sh "$preset"
# A preloaded simulator library cannot come first in an ASan process.
export ASAN_OPTIONS="${ASAN_OPTIONS:-verify_asan_link_order=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --preset "$preset" -j "$(nproc)" --timeout 300
