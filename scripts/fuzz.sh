#!/usr/bin/env bash
# Runs the fuzz targets for real: scripts/fuzz.sh [TARGET] [SECONDS].
# TARGET is a fuzz/ source file's name without .cpp; without it every target
# runs in turn. SECONDS is each target's processor time (default 60), so
# that a run on a busy machine fuzzes as much as on a quiet one. What a
# target learns is kept in build-fuzz/corpus/TARGET/, what it finds in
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

# Processor seconds a process has used so far.
cpu_seconds() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || { echo 0; return; }
  stat="${stat##*) }"
  read -r -a fields <<< "$stat"
  echo $(( (fields[11] + fields[12]) / $(getconf CLK_TCK) ))
}

mkdir -p build-fuzz/findings
status=0
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "== $t for ${seconds} s of processor time"
  log="build-fuzz/findings/$t.log"
  "build-fuzz/bin/fuzz_$t" -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t-" \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t" > "$log" 2>&1 &
  pid=$!
  # libFuzzer stops cleanly on SIGINT, with its final figures.
  while kill -0 "$pid" 2>/dev/null && [ "$(cpu_seconds "$pid")" -lt "$seconds" ]; do
    sleep 1
  done
  used="$(cpu_seconds "$pid")"
  kill -INT "$pid" 2>/dev/null || true
  rc=0
  wait "$pid" || rc=$?
  # 0, or 72 (libFuzzer's status for an interrupted run), is no finding.
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 72 ] && ! grep -q "run interrupted" "$log"; then
    echo "   FINDING: see $log"
    status=1
  fi
  echo "   processor time: ${used} s"
  grep -E '^#[0-9]+.*cov:' "$log" | tail -1 | sed 's/^/   last: /'
  grep -E 'stat::(number_of_executed_units|peak_rss_mb)' "$log" | sed 's/^/   /'
done
exit $status
