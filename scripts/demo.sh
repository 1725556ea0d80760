#!/usr/bin/env bash
# The main job, on a fresh machine: installs what is missing, builds, lays
# out a private root for a simulated machine, runs the agent in it on the
# simulated platform, and stops it in order.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the demo runs: no tests, no benchmarks.
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" \
  --target morvek morvek-query morvek-exporter ombrix-sim ombrix-kexsim ombrix_catalog

bin="$PWD/build/bin"
root="$(mktemp -d /tmp/ombrix-demo-XXXXXX)"
quenby_root="$(mktemp -d /tmp/ombrix-demo-quenby-XXXXXX)"
lpar_root="$(mktemp -d /tmp/ombrix-demo-lpar-XXXXXX)"
registry_dir="$(mktemp -d /tmp/ombrix-demo-registry-XXXXXX)"
cluster_dir="$(mktemp -d /tmp/ombrix-demo-cluster-XXXXXX)"
agent_pid=""
quenby_pid=""
lpar_pid=""
registry_pids=()
exporter_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$quenby_pid" ] && kill "$quenby_pid" 2>/dev/null || true
  [ -n "$lpar_pid" ] && kill "$lpar_pid" 2>/dev/null || true
  [ -n "$exporter_pid" ] && kill "$exporter_pid" 2>/dev/null || true
  for pid in "${registry_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  scripts/cluster.sh stop "$cluster_dir" 2>/dev/null || true
  rm -rf "$root" "$quenby_root" "$lpar_root" "$registry_dir" "$cluster_dir"
}
trap cleanup EXIT

export OMBRIX_ROOT="$root"
export NLSPATH="$PWD/build/share/nls/%N"
port=$((20000 + RANDOM % 20000))

machine="$PWD/sim/machines/${OMBRIX_DEMO_MACHINE:-marloplus-demo}.json"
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

# Starts morvek in the root $1 on the simulated platform, its logins
# checked by pam_wrapper with the demo's PAM service, and waits until it
# serves; its process id goes to started_pid. With a host name $2 the agent
# runs as that host under nss_wrapper, every name from the demo's hosts
# file. pam_wrapper comes in through the dynamic loader's --preload, which
# loads it into the agent alone: in LD_PRELOAD every command the agent runs
# would load it too, and each would set up (and remove as it ends) a PAM
# directory of its own under /tmp, racing the others for its name.
# nss_wrapper stays in LD_PRELOAD: hostname --fqdn, which the agent runs,
# answers from the hosts file too.
loader="$(readelf -l "$bin/morvek" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')"
start_agent() {
  local agent_root="$1" preload=""
  local -a host=()
  if [ -n "${2:-}" ]; then
    preload=libnss_wrapper.so
    host=(NSS_WRAPPER_HOSTS="$registry_dir/hosts" NSS_WRAPPER_HOSTNAME="$2")
  fi
  env "${host[@]}" OMBRIX_ROOT="$agent_root" LD_PRELOAD="$preload" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$root/pam.d" \
    UID_WRAPPER_DISABLE_DEEPBIND=1 PAM_WRAPPER_DISABLE_DEEPBIND=1 \
    "$bin/ombrix-sim" run -- "$loader" --preload libpam_wrapper.so "$bin/morvek" -debug base \
    >"$agent_root/stdout" 2>&1 &
  started_pid=$!
  for _ in $(seq 1 100); do
    grep -q "Ready..." "$agent_root/tmp/ombrix.log" 2>/dev/null && break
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
  --watch 1 --count 3 ecapp hpmc dpurr partmetrics

echo
echo "== Bus utilisation per chip: fabric links A to Z, I/O controllers in and out (percent and MB/s),"
echo "   memory controllers (percent)"
"$bin/morvek-query" --host 127.0.0.1 --port "$port" --user demo --password-file "$root/password" buz
echo
echo "-- the same as JSON"
"$bin/morvek-query" --host 127.0.0.1 --port "$port" --user demo --password-file "$root/password" --json buz

echo
echo "== A workload that moves: two samples six seconds apart"
echo "   The demo's machine plays a scenario every 40 s: partition 3 (web02) ramps from 10 % to 90 % of"
echo "   its entitlement of 1.5 processors over 30 s and falls back over 10 s, and link A of chip 1 is"
echo "   saturated from second 10 to second 25. Watch partition 3's capped figure (percent of one"
echo "   processor, between 15 and 135) move by up to 24 points from one sample to the next, and"
echo "   chip 1's A column stand at 100 while the link is saturated. Every other figure follows the"
echo "   same model: capped + donated + idle = entitled, cores never busier than the time that passed."
"$bin/morvek-query" --host 127.0.0.1 --port "$port" --user demo --password-file "$root/password" \
  --watch 6 --count 2 ecapp buz

echo "== The ten busiest cores, and what morvek-query's exit status tells"
"$bin/morvek-query" --host 127.0.0.1 --port "$port" --user demo --password-file "$root/password" --top 10 hpmc
"$bin/morvek-query" --host 127.0.0.1 --port 1 info || echo "(exit status $?: cannot connect)"

echo
echo "== morvek-exporter: the agent's data as Prometheus metrics"
OMBRIX_PASSWORD="$demo_password" "$bin/morvek-exporter" --web.listen-address 127.0.0.1:0 \
  --host 127.0.0.1 --port "$port" --user demo --name demo >"$root/exporter.out" 2>&1 &
exporter_pid=$!
for _ in $(seq 1 100); do
  grep -q "/metrics" "$root/exporter.out" && break
  sleep 0.1
done
metrics_url="$(grep -o 'http://[^ ]*/metrics' "$root/exporter.out")"
echo "$metrics_url"
curl -s "$metrics_url" | grep -E '^ombrix_(up|agent_info|sample_age_seconds)|^ombrix_core_busy_seconds_total\{.*core="[0-3]"|ombrix_partition_entitlement_processors|^# (HELP|TYPE) ombrix_core_busy_seconds_total'
kill -TERM "$exporter_pid"
wait "$exporter_pid" || true
exporter_pid=""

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
echo "   by the kernel (nothing is started to read them), every 3 seconds; the samplers start"
echo "   with the first partition client"
lpar_query --watch 3 --count 3 vmstat iostat entstat tcount
echo
echo "-- a client adds a counter group (command 207); a second time it is refused; a later"
echo "   reading measures it"
lpar_query setgroups pm_utilization
refused=0
lpar_query setgroups pm_utilization || refused=$?
if [ "$refused" -ne 7 ]; then
  echo "demo: the second setgroups should be refused with exit status 7, not $refused" >&2
  exit 1
fi
echo "(exit status 7: the agent refused the command)"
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

echo
echo "== A Quenby machine: its core counters come from the hypervisor's 24x7 groups"
quenby_port=$((port + 5))
"$bin/ombrix-sim" mkroot "$quenby_root" --machine "$PWD/sim/machines/quenby-small.json" --port "$quenby_port" >/dev/null
start_agent "$quenby_root"
quenby_pid=$started_pid
echo "   (the first sample holds every core with zero counts; differences follow)"
OMBRIX_ROOT="$quenby_root" "$bin/morvek-query" --host 127.0.0.1 --port "$quenby_port" --user demo \
  --password-file "$root/password" --watch 1 --count 3 hpmc
kill -TERM "$quenby_pid"
status=0
wait "$quenby_pid" || status=$?
quenby_pid=""
echo "exit status: $status"

echo
echo "== Several agents on one machine: a system-level agent and two partition agents"
echo "   (each as its own host through nss_wrapper, on its own loopback address; the"
echo "   names are in a hosts file of the demo's own and never looked up elsewhere)"
sys_port=$((port + 2))
: >"$registry_dir/hosts"
for agent in sys:127.0.0.1:1:$sys_port lpar3:127.0.0.2:3:$((port + 3)) lpar5:127.0.0.3:5:$((port + 4)); do
  IFS=: read -r name address partition agent_port <<<"$agent"
  # The agent looks its own address up as an IPv4-mapped IPv6 one too.
  printf '%s %s.example.test %s\n::ffff:%s %s.example.test %s\n' \
    "$address" "$name" "$name" "$address" "$name" "$name" >>"$registry_dir/hosts"
  "$bin/ombrix-sim" mkroot "$registry_dir/$name" --machine "$machine" --partition "$partition" >/dev/null
  {
    printf 'Listen %s %s\nSampleInterval 1\n' "$address" "$agent_port"
    [ "$name" = sys ] || printf 'SystemLevelAgent sys.example.test %s\n' "$sys_port"
  } >"$registry_dir/$name/etc/opt/tavix/ombrix/ombrix.conf"
done
cat "$registry_dir/hosts"
for name in sys lpar3 lpar5; do
  echo "-- $name: $(tr '\n' ' ' <"$registry_dir/$name/etc/opt/tavix/ombrix/ombrix.conf")"
  start_agent "$registry_dir/$name" "$name"
  registry_pids+=("$started_pid")
done
for name in lpar3 lpar5; do
  for _ in $(seq 1 100); do
    grep -q "successfully registered" "$registry_dir/$name/var/log/ombrix.log" 2>/dev/null && break
    sleep 0.1
  done
  echo "-- message log of $name"
  cat "$registry_dir/$name/var/log/ombrix.log"
done

echo
echo "== The partition list at the system-level agent (command 29; its keys are never shown in a table)"
"$bin/morvek-query" --host 127.0.0.1 --port "$sys_port" --user demo --password-file "$root/password" lparlist

echo
echo "== Logging in at partition 5 with the key that the list gives for it"
"$bin/morvek-query" --via "127.0.0.1:$sys_port" --partition 5 --port "$((port + 4))" --user demo \
  --password-file "$root/password" info
echo
echo "-- a key that is not partition 5's"
printf '%032d\n' 0 >"$root/wrong-key"
"$bin/morvek-query" --host 127.0.0.3 --port "$((port + 4))" --client-type 1 --key-file "$root/wrong-key" info || true

echo
echo "== Partition 5 stops: it deregisters (command 28)"
kill -TERM "${registry_pids[2]}"
wait "${registry_pids[2]}" || true
"$bin/morvek-query" --host 127.0.0.1 --port "$sys_port" --user demo --password-file "$root/password" lparlist
for pid in "${registry_pids[@]:0:2}"; do kill -TERM "$pid"; done
for pid in "${registry_pids[@]:0:2}"; do wait "$pid" || true; done
registry_pids=()

echo
echo "== A machine of hosts: each partition a network namespace with its own host name, /etc/hosts"
echo "   and address (198.18.0.0/16, nothing routes out), joined by one bridge (scripts/cluster.sh)"
if why="$(scripts/cluster.sh check)"; then
  scripts/cluster.sh start "$cluster_dir" --machine "$machine" --partitions 2
  scripts/cluster.sh exec "$cluster_dir" lpar2 "$bin/morvek-query" --host sys.ombrix.test --port 5229 --user demo \
    --password-file "$cluster_dir/password" lparlist
  echo "-- from host lpar2, a key logon at partition 3 through the system-level agent"
  scripts/cluster.sh exec "$cluster_dir" lpar2 "$bin/morvek-query" --via sys.ombrix.test:5229 --partition 3 \
    --port 5229 --user demo --password-file "$cluster_dir/password" lparstat
  scripts/cluster.sh stop "$cluster_dir"
else
  echo "(not shown: $why)"
fi
