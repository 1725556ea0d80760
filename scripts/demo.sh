#!/usr/bin/env bash
# The main job, on a fresh machine: installs what is missing, builds, lays
# out a private root for a simulated machine, runs the agent in it on the
# simulated platform, and stops it in order.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release

bin="$PWD/build/bin"
root="$(mktemp -d /tmp/ombrix-demo-XXXXXX)"
lpar_root="$(mktemp -d /tmp/ombrix-demo-lpar-XXXXXX)"
agent_pid=""
lpar_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$lpar_pid" ] && kill "$lpar_pid" 2>/dev/null || true
  rm -rf "$root" "$lpar_root"
}
trap cleanup EXIT

export OMBRIX_ROOT="$root"
export NLSPATH="$PWD/build/share/nls/%N"
port=$((20000 + RANDOM % 20000))

machine="$PWD/sim/machines/${OMBRIX_DEMO_MACHINE:-marloplus-small}.json"
echo "== Laying out a private root in $root for the simulated machine $(basename "$machine")"
"$bin/ombrix-sim" mkroot "$root" --machine "$machine" --port "$port"
cat "$root/etc/opt/tavix/ombrix/ombrix.conf"
echo
echo "== A PAM service for the demo user (pam_wrapper with a password file)"
multiarch="$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"
pam_matrix="/usr/lib/$multiarch/pam_wrapper/pam_matrix.so"
[ -f "$pam_matrix" ] || pam_matrix="$(dpkg -L libpam-wrapper | grep '/pam_matrix.so$' | head -1)"
mkdir -p "$root/pam.d"
demo_password="demo-$RANDOM-$RANDOM"
printf 'demo:%s:ombrix\n' "$demo_password" >"$root/passdb"
chmod 600 "$root/passdb"
for service in ombrix other; do
  printf 'auth required %s passdb=%s\naccount required %s passdb=%s\n' \
    "$pam_matrix" "$root/passdb" "$pam_matrix" "$root/passdb" >"$root/pam.d/$service"
done
cat "$root/pam.d/ombrix"

# Starts morvek in the root $1 on the simulated platform, under pam_wrapper
# with the demo user's service, and waits until it is ready; its process id
# is in started_pid.
start_agent() {
  OMBRIX_ROOT="$1" LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$root/pam.d" \
    UID_WRAPPER_DISABLE_DEEPBIND=1 PAM_WRAPPER_DISABLE_DEEPBIND=1 \
    "$bin/ombrix-sim" run -- "$bin/morvek" -debug base >"$1/stdout" 2>&1 &
  started_pid=$!
  for _ in $(seq 1 100); do
    grep -q "Ready..." "$1/tmp/ombrix.log" 2>/dev/null && break
    sleep 0.1
  done
}

echo
echo "== Starting morvek on the simulated platform"
start_agent "$root"
agent_pid=$started_pid
echo "process-id file: $(cat "$root/var/run/ombrix.pid")"

echo
echo "== Logging the demo user in and asking for the agent information"
printf '%s\n' "$demo_password" >"$root/password"
chmod 600 "$root/password"
"$bin/morvek-query" --host 127.0.0.1 --port "$port" --user demo --password-file "$root/password" info
echo
echo "-- the same as JSON"
"$bin/morvek-query" --host 127.0.0.1 --port "$port" --user demo --password-file "$root/password" --json info
echo
echo "-- a wrong password"
printf 'not-the-password\n' >"$root/wrong"
"$bin/morvek-query" --host 127.0.0.1 --port "$port" --user demo --password-file "$root/wrong" info || true

echo
echo "== The machine: system information, memory affinity, virtual processors' homes"
"$bin/morvek-query" --host 127.0.0.1 --port "$port" --user demo --password-file "$root/password" \
  sysinfo hvmem virtprocinfo

echo
echo "== The configuration of the partition this agent runs in (command 202)"
"$bin/morvek-query" --host 127.0.0.1 --port "$port" --user demo --password-file "$root/password" lparstat

echo
echo "== Samples of the system-wide samplers, every second for a few intervals"
echo "   (the first sample comes one interval after the login)"
"$bin/morvek-query" --host 127.0.0.1 --port "$port" --user demo --password-file "$root/password" \
  --watch 1 --count 3 ecapp dpurr partmetrics

echo
echo "== A second agent, in partition mode, in a root laid out for partition 3 of the same machine"
lpar_port=$((port + 1))
"$bin/ombrix-sim" mkroot "$lpar_root" --machine "$machine" --partition 3 --port "$lpar_port"
# A system-level agent named: this agent runs in partition mode. Its clients
# log in with a password of their own.
printf 'SystemLevelAgent localhost %s\nClientAuthentication partition\n' "$port" \
  >>"$lpar_root/etc/opt/tavix/ombrix/ombrix.conf"
cat "$lpar_root/etc/opt/tavix/ombrix/ombrix.conf"
start_agent "$lpar_root"
lpar_pid=$started_pid
lpar_query() {
  "$bin/morvek-query" --host 127.0.0.1 --port "$lpar_port" --user demo --password-file "$root/password" \
    --client-type 1 "$@"
}

echo
echo "-- its configuration: the host name, and the partition's number, processors and entitlement"
lpar_query lparstat
echo
echo "-- processor time, this machine's disks and Ethernet interfaces, and counter groups counted"
echo "   by perf (one perf stat per group), every 3 seconds; the samplers start with the first"
echo "   partition client"
lpar_query --watch 3 --count 3 vmstat iostat entstat tcount
echo
echo "-- a client adds a counter group (command 207); a second time it is refused; a later"
echo "   reading measures it"
lpar_query setgroups pm_utilization
lpar_query setgroups pm_utilization
lpar_query --watch 4 --count 3 tcount | grep "^Counter groups"
lpar_query tcount | tail -3
echo
echo "-- its message log"
cat "$lpar_root/var/log/ombrix.log"
kill -TERM "$lpar_pid"
lpar_status=0
wait "$lpar_pid" || lpar_status=$?
lpar_pid=""
echo "partition agent's exit status: $lpar_status"

echo
echo "== Message log"
cat "$root/var/log/ombrix.log"

echo
echo "== Stopping morvek with SIGTERM"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
echo "exit status: $status"

echo
echo "== End of the trace"
grep -E "signal received|Interrupted by user|Termination in progress|done" "$root/tmp/ombrix.log"
