#!/usr/bin/env bash
# Runs the fuzz targets for real: scripts/fuzz.sh [TARGET] [SECONDS].
# TARGET is a fuzz/ source file's name without .cpp; without it every target
# runs in turn. SECONDS is each target's time (default 60). What a target
# learns is kept in build-fuzz/corpus/TARGET/, what it finds in
# build-fuzz/findings/ (copy a finding into fuzz/corpus/TARGET/ once mended).
set -euo pipefail
cd "$(dirname "$0")/.."

target=""
seconds=60
if [ $# -gt 0 ] && ! [[ "$1" =~ ^[0-9]+$ ]]; then
  target="$1"
  shift
fi
[ $# -gt 0 ] && seconds="$1"

export ASAN_OPTIONS="${ASAN_OPTIONS:-verify_asan_link_order=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

scripts/build.sh fuzz

if [ -n "$target" ]; then
  [ -f "fuzz/$target.cpp" ] || { echo "fuzz.sh: no target $target (fuzz/$target.cpp)" >&2; exit 2; }
  targets=("$target")
else
  targets=()
  for f in fuzz/*.cpp; do
    name="$(basename "$f" .cpp)"
    [ "$name" = fuzz_support ] || targets+=("$name")
  done
fi

mkdir -p build-fuzz/findings
status=0
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "== $t for ${seconds} s"
  if ! "build-fuzz/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/findings/$t-" "build-fuzz/corpus/$t" "fuzz/corpus/$t" \
      > "build-fuzz/findings/$t.log" 2>&1; then
    echo "   FINDING: see build-fuzz/findings/$t.log"
    status=1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units' "build-fuzz/findings/$t.log" | tail -2 | sed 's/^/   /'
done
exit $status
