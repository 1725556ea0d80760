#!/usr/bin/env bash
# Builds the project under AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors) and runs every test; then runs the unit tests that
# exercise threads under ThreadSanitizer, and replays the fuzz targets' seed
# corpora. Pass a preset (release, asan, tsan, fuzz) to build and run that
# one's tests alone. The tests of a machine of hosts (scripts/cluster.sh)
# need root to make network namespaces; elsewhere they are skipped and say
# why.
set -euo pipefail
cd "$(dirname "$0")/.."

# A preloaded simulator library cannot come first in an ASan process.
export ASAN_OPTIONS="${ASAN_OPTIONS:-verify_asan_link_order=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

if [ $# -gt 0 ]; then
  scripts/build.sh "$1"
  ctest --preset "$1" -j "$(nproc)" --timeout 300
  exit
fi

scripts/build.sh asan
ctest --preset asan -j "$(nproc)" --timeout 300

# Thread-heavy units under ThreadSanitizer: the trace and thread table, the
# command runner, the simulator's concurrent callers, the sample store, the
# counter groups added while they are read.
threaded=(unit_core unit_platform unit_sim unit_samplers unit_partition)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target "${threaded[@]}"
for t in "${threaded[@]}"; do
  echo "== $t under ThreadSanitizer"
  "build-tsan/bin/$t" --gtest_brief=1
done

# Every fuzz target once over its seed corpus, crash inputs included.
scripts/build.sh fuzz
ctest --preset fuzz -j "$(nproc)" --timeout 300
