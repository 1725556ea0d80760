#!/usr/bin/env bash
# A long soak of a machine of hosts (scripts/cluster.sh), run by hand: for
# --seconds it cuts partition hosts' links for longer than a keepalive period,
# SIGKILLs and restarts partition agents and, every --sys-every seconds, the
# system-level agent. After each fault it waits for the partitions to register
# again and checks that every partition is in the list (command 29) and that a
# login through the list (--via) works at each. Every --sample seconds it logs
# the system-level agent's resident memory, threads and open descriptors.
#
#   cluster_soak.sh [--seconds 3600] [--machine FILE] [--partitions 5] [--cut 240]
#                   [--sys-every 900] [--sample 60] [--dir DIR] [--build BUILD]
#
# Goals, printed at the end (exit 0 when all hold, else 1): no registration
# lost after any recovery; no growth of the system-level agent's RSS, threads
# or descriptors: the last quarter's medians stay within 10 % (RSS) or 2
# (threads, descriptors) of the first quarter's. Everything the cluster made is
# removed at the end, also on failure or interruption.
set -uo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
cluster="$repo/scripts/cluster.sh"
seconds=3600 machine="$repo/sim/machines/marloplus-small.json" partitions=5 cut=240
sys_every=900 sample_every=60 dir="" build="${OMBRIX_BUILD:-$repo/build}"
# A partition comes back within one keepalive period (180 s) after its link
# does, plus its 30 s wait and a margin for a busy machine.
readonly recovery_limit=300
readonly registered_text="successfully registered with morvek server"

while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="${2:?}"; shift 2 ;;
    --machine) machine="${2:?}"; shift 2 ;;
    --partitions) partitions="${2:?}"; shift 2 ;;
    --cut) cut="${2:?}"; shift 2 ;;
    --sys-every) sys_every="${2:?}"; shift 2 ;;
    --sample) sample_every="${2:?}"; shift 2 ;;
    --dir) dir="${2:?}"; shift 2 ;;
    --build) build="${2:?}"; shift 2 ;;
    *) sed -n '10,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
build="$(realpath "$build")"
[ -n "$dir" ] || dir="$(mktemp -d /tmp/ombrix-soak.XXXXXX)"
samples="$dir/samples"
query="$build/bin/morvek-query"

log() { echo "$(date +%T) +$(($(date +%s) - t0))s $*"; }

sampler_pid=""
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  [ -z "$sampler_pid" ] || kill "$sampler_pid" 2>/dev/null
  "$cluster" stop "$dir" >/dev/null 2>&1
  ! ip netns list | grep -q "^$("$cluster" prefix "$dir")-" || echo "namespaces left behind" >&2
}
trap cleanup EXIT
trap 'exit 1' INT TERM

t0=$(date +%s)
log "starting $partitions partition hosts of $(basename "$machine") in $dir"
"$cluster" start "$dir" --machine "$machine" --partitions "$partitions" --build "$build" || exit 1
mapfile -t lpars < <("$cluster" hosts "$dir" | awk '$1 != "sys" {print $1}')

sys_pid() { "$cluster" hosts "$dir" | awk '$1 == "sys" {print $5}'; }

# One line: seconds since start, pid, RSS in KiB, threads, open descriptors.
sample() {
  local pid rss threads fds
  pid="$(sys_pid)"
  rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null)"
  threads="$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null)"
  fds="$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
  [ -n "$rss" ] && echo "$(($(date +%s) - t0)) $pid $rss $threads $fds"
}

(
  while :; do
    sample >>"$samples"
    sleep "$sample_every"
  done
) &
sampler_pid=$!

registrations() {
  local n
  n="$(grep -cF "$registered_text" "$dir/root/$1/var/log/ombrix.log" 2>/dev/null)"
  echo "${n:-0}"
}

# The partition ids in the system-level agent's list, one a line.
listed_ids() {
  "$cluster" exec "$dir" sys "$query" --host sys.ombrix.test --port 5229 --user demo \
    --password-file "$dir/password" lparlist 2>/dev/null | awk '$1 ~ /^[0-9]+$/ {print $1}' | sort -n
}

# Every partition listed, and a login through the list works at each.
check_all() {
  local got name id failed=0
  got="$(listed_ids)"
  for name in "${lpars[@]}"; do
    id="${name#lpar}"
    if ! grep -qx "$id" <<<"$got"; then
      log "CHECK FAILED: partition $id is not listed (listed: ${got//$'\n'/ })"
      failed=1
    fi
    if ! "$cluster" exec "$dir" sys "$query" --via sys.ombrix.test:5229 --partition "$id" --port 5229 \
      --user demo --password-file "$dir/password" lparstat >/dev/null 2>&1; then
      log "CHECK FAILED: login through the list at partition $id"
      failed=1
    fi
  done
  [ "$failed" = 0 ] && log "check: all ${#lpars[@]} partitions listed, --via login works at each"
  return "$failed"
}

# Waits until each named host has logged a registration beyond its count.
declare -A before
note_counts() { local n; for n in "$@"; do before[$n]="$(registrations "$n")"; done; }
await_registered() {
  local limit=$(($(date +%s) + recovery_limit)) n pending
  while :; do
    pending=""
    for n in "$@"; do [ "$(registrations "$n")" -gt "${before[$n]}" ] || pending+=" $n"; done
    [ -z "$pending" ] && return 0
    if [ "$(date +%s)" -ge "$limit" ]; then
      log "RECOVERY FAILED: not registered again within ${recovery_limit}s:$pending"
      return 1
    fi
    sleep 1
  done
}

faults=0 failures=0
record() {
  faults=$((faults + 1))
  if [ "$1" != 0 ] || ! check_all; then failures=$((failures + 1)); fi
}

check_all || failures=$((failures + 1))
end=$((t0 + seconds))
next_sys=$((t0 + sys_every))
turn=0
remaining() { echo $((end - $(date +%s))); }
while [ "$(remaining)" -ge 60 ]; do
  if [ "$(date +%s)" -ge "$next_sys" ] && [ "$(remaining)" -ge 120 ]; then
    note_counts "${lpars[@]}"
    log "fault: SIGKILL the system-level agent"
    "$cluster" kill "$dir" sys KILL
    began=$(date +%s)
    "$cluster" restart "$dir" sys >/dev/null
    await_registered "${lpars[@]}"
    rc=$?
    log "recovery: all partitions registered again $(($(date +%s) - began))s after the restart"
    record "$rc"
    next_sys=$((next_sys + sys_every))
    continue
  fi
  if [ "$(remaining)" -ge $((cut + recovery_limit)) ]; then
    victim="${lpars[$((turn % ${#lpars[@]}))]}"
    turn=$((turn + 1))
    note_counts "$victim"
    log "fault: link of $victim down for ${cut}s"
    "$cluster" link "$dir" "$victim" down
    sleep "$cut"
    "$cluster" link "$dir" "$victim" up
    began=$(date +%s)
    await_registered "$victim"
    rc=$?
    log "recovery: $victim registered again $(($(date +%s) - began))s after its link came back"
    record "$rc"
  else
    sleep 30
  fi
  [ "$(remaining)" -ge 60 ] || break
  victim="${lpars[$((turn % ${#lpars[@]}))]}"
  note_counts "$victim"
  log "fault: SIGKILL the agent of $victim"
  "$cluster" kill "$dir" "$victim" KILL
  began=$(date +%s)
  "$cluster" restart "$dir" "$victim" >/dev/null
  await_registered "$victim"
  rc=$?
  log "recovery: $victim registered again $(($(date +%s) - began))s after its restart"
  record "$rc"
done
while [ "$(date +%s)" -lt "$end" ]; do sleep 5; done
kill "$sampler_pid" 2>/dev/null
wait "$sampler_pid" 2>/dev/null
sampler_pid=""
sample >>"$samples"

echo "samples (seconds, pid, RSS KiB, threads, descriptors):"
cat "$samples"
# Medians of the first and last quarter of the samples, column by column.
verdict="$(awk '
  { rss[NR] = $3; thr[NR] = $4; fd[NR] = $5 }
  function median(a, from, to,   n, i, j, t, v) {
    n = 0
    for (i = from; i <= to; i++) v[++n] = a[i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  END {
    q = int(NR / 4); if (q < 1) q = 1
    r1 = median(rss, 1, q); r2 = median(rss, NR - q + 1, NR)
    t1 = median(thr, 1, q); t2 = median(thr, NR - q + 1, NR)
    f1 = median(fd, 1, q); f2 = median(fd, NR - q + 1, NR)
    ok = (r2 <= r1 * 1.10) && (t2 <= t1 + 2) && (f2 <= f1 + 2)
    printf "medians first/last quarter: RSS %d/%d KiB, threads %d/%d, descriptors %d/%d: %s\n",
      r1, r2, t1, t2, f1, f2, ok ? "no growth" : "GROWTH"
  }' "$samples")"
echo "goal: no registration lost after each recovery: $faults faults, $failures failed"
echo "goal: no growth of the system-level agent: $verdict"
if [ "$failures" = 0 ] && [ "${verdict%GROWTH}" = "$verdict" ]; then
  echo "soak: PASS"
  exit 0
fi
echo "soak: FAIL"
exit 1
