#!/usr/bin/env bash
# A partitioned machine on this one: a system-level host and N partition
# hosts, each a network namespace with its own host name (a UTS namespace),
# its own /etc/hosts (/etc/netns/NAME/hosts, answered by the real resolver),
# its own simulator root for its partition and its own agent, linked by veth
# pairs to one bridge in a namespace of its own. Addresses come only from
# 198.18.0.0/16 (or 2001:2::/64 with --ipv6) and exist only inside these
# namespaces: nothing routes out. Needs root.
#
#   cluster.sh start DIR --machine FILE --partitions N [--ipv6] [--port P] [--build BUILD]
#   cluster.sh stop DIR                      stops the agents, removes everything start made
#   cluster.sh hosts DIR                     the host lines again
#   cluster.sh kill DIR HOST [SIGNAL]        signals a host's agent (KILL) and waits for its end
#   cluster.sh restart DIR HOST              starts a host's agent again (stopping it first)
#   cluster.sh link DIR HOST down|up         cuts or restores a host's link to the bridge
#   cluster.sh exec DIR HOST CMD [ARGS...]   runs a command in a host's network namespace
#   cluster.sh prefix DIR                    the prefix of every name the cluster of DIR makes
#   cluster.sh check                         whether namespaces can be made here
#
# start prints one line per host: name, network namespace, address, port,
# agent process id. Every agent takes the login demo/demopw (pam_wrapper,
# in the agent alone); DIR/password holds the password for morvek-query's
# --password-file. The binaries come from BUILD (--build, else $OMBRIX_BUILD,
# else build/).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
readonly domain=ombrix.test
readonly demo_user=demo demo_password=demopw
readonly ready_text="Server running, waiting for clients to request data."
readonly registered_text="successfully registered with morvek server"

die() {
  echo "cluster.sh: $*" >&2
  exit 1
}

usage() {
  sed -n '10,18p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# Every name of a cluster starts with a prefix of its directory's path, so
# that clusters of parallel runs never meet, and a crashed run's leftovers
# are found again by the same DIR.
prefix_of() {
  echo "ombrix-$(realpath -m "$1" | sha256sum | cut -c1-8)"
}

# Why namespaces cannot be made here; nothing when they can.
unavailable() {
  [ "$(id -u)" = 0 ] || { echo "needs root"; return; }
  local tool
  for tool in ip unshare hostname sha256sum; do
    command -v "$tool" >/dev/null || { echo "$tool is missing"; return; }
  done
  unshare --net --uts --mount true 2>/dev/null || echo "namespaces cannot be made"
}

alive() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
  [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

# Waits up to $1 seconds until the command $2... succeeds.
wait_for() {
  local limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.2
  done
}

count_in() {
  local n
  n="$(grep -cF -- "$2" "$1" 2>/dev/null)" || true
  echo "${n:-0}"
}

load() {
  dir="$(realpath -m "$1")"
  [ -f "$dir/cluster.env" ] || die "no cluster in $dir"
  # shellcheck source=/dev/null
  . "$dir/cluster.env"
}

# The line of host $1: name netns address port pid.
host_line() {
  awk -v n="$1" '$1 == n' "$dir/hosts"
}

host_field() {
  local line
  line="$(host_line "$1")"
  [ -n "$line" ] || die "no host $1 in $dir"
  echo "$line" | awk -v f="$2" '{print $f}'
}

set_pid() {
  awk -v n="$1" -v p="$2" '$1 == n {$5 = p} {print}' "$dir/hosts" >"$dir/hosts.new"
  mv "$dir/hosts.new" "$dir/hosts"
}

# Starts the agent of host $1 in its namespace under its own UTS host name,
# on the simulated platform, its logins checked by pam_wrapper. pam_wrapper
# is loaded into the agent alone (every command the agent runs would
# otherwise set up a PAM directory of its own): through the tests' own
# preload library where the build has one (the loader hides itself from
# LeakSanitizer), else through the dynamic loader's --preload. Every step
# execs the next, so the process id is the agent's.
launch_agent() {
  local name="$1" root="$dir/root/$1"
  local -a launch
  if [ -f "$build/lib/libombrix-own-preload.so" ]; then
    launch=(env "LD_PRELOAD=$build/lib/libombrix-kexsim.so:$build/lib/libombrix-own-preload.so:libpam_wrapper.so")
  else
    launch=("$(readelf -l "$build/bin/morvek" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')"
      --preload libpam_wrapper.so)
  fi
  rm -f "$root/var/run/ombrix.pid"
  ip netns exec "$prefix-$name" unshare --uts -- sh -c 'hostname "$1" && shift && exec "$@"' sh "$name" \
    env -u LD_PRELOAD OMBRIX_ROOT="$root" NLSPATH="$build/share/nls/%N" \
    PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$dir/pam.d" UID_WRAPPER_DISABLE_DEEPBIND=1 PAM_WRAPPER_DISABLE_DEEPBIND=1 \
    "$build/bin/ombrix-sim" run -- "${launch[@]}" "$build/bin/morvek" -debug base,lparreg \
    </dev/null >>"$root/agent.out" 2>&1 &
  launched_pid=$!
}

# Waits until the agent $2 of host $1 has logged line $3 more than $4
# times; says why not when it ends first or the time runs out.
await_log() {
  local name="$1" pid="$2" text="$3" before="$4" log="$dir/root/$1/var/log/ombrix.log"
  local limit=$(($(date +%s) + 90))
  while [ "$(count_in "$log" "$text")" -le "$before" ]; do
    if ! alive "$pid" || [ "$(date +%s)" -ge "$limit" ]; then
      echo "cluster.sh: the agent of $name never logged \"$text\"; its output and log:" >&2
      tail -n 20 "$dir/root/$name/agent.out" "$log" >&2 2>/dev/null || true
      return 1
    fi
    sleep 0.2
  done
}

agent_up() {
  local name="$1" wait_registered="$2" log="$dir/root/$1/var/log/ombrix.log"
  local ready registered
  ready="$(count_in "$log" "$ready_text")"
  registered="$(count_in "$log" "$registered_text")"
  launch_agent "$name"
  await_log "$name" "$launched_pid" "$ready_text" "$ready" || return 1
  if [ "$wait_registered" = yes ]; then
    await_log "$name" "$launched_pid" "$registered_text" "$registered" || return 1
  fi
}

# Signals the agent of host $1 with $2 and waits for its end.
signal_agent() {
  local pid
  pid="$(host_field "$1" 5)"
  alive "$pid" || return 0
  [ "$(ip netns identify "$pid" 2>/dev/null)" = "$prefix-$1" ] || return 0
  kill -s "$2" "$pid"
  wait_for 60 eval "! alive $pid" || die "the agent of $1 ($pid) did not end"
}

# One host: its namespace, /etc/hosts, link to the bridge, address and root.
make_host() {
  local name="$1" id="$2" address="$3" ns="$prefix-$1"
  ip netns add "$ns"
  mkdir -p "/etc/netns/$ns"
  cp "$dir/etc-hosts" "/etc/netns/$ns/hosts"
  ip -n "$ns" link add eth0 type veth peer name "$name" netns "$prefix-net"
  ip -n "$prefix-net" link set "$name" master br0 up
  ip -n "$ns" link set lo up
  if [ "$family" = ipv6 ]; then
    ip -n "$ns" addr add "$address/64" dev eth0 nodad
  else
    ip -n "$ns" addr add "$address/16" dev eth0
  fi
  ip -n "$ns" link set eth0 up
  local root="$dir/root/$name"
  "$build/bin/ombrix-sim" mkroot "$root" --machine "$machine" --partition "$id" --port "$port" >/dev/null
  {
    printf 'Listen %s %s\nSampleInterval 1\n' "$address" "$port"
    [ "$name" = sys ] || printf 'SystemLevelAgent sys.%s %s\n' "$domain" "$port"
  } >"$root/etc/opt/tavix/ombrix/ombrix.conf"
}

address_of() {
  if [ "$family" = ipv6 ]; then
    printf '2001:2::%x\n' "$1"
  else
    echo "198.18.$(($1 >> 8)).$(($1 & 255))"
  fi
}

cmd_start() {
  [ $# -ge 1 ] || usage
  local arg_dir="$1" partitions="" ipv6=no
  machine="" port=5229 build="${OMBRIX_BUILD:-$repo/build}"
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --machine) machine="${2:?}"; shift 2 ;;
      --partitions) partitions="${2:?}"; shift 2 ;;
      --port) port="${2:?}"; shift 2 ;;
      --build) build="${2:?}"; shift 2 ;;
      --ipv6) ipv6=yes; shift ;;
      *) usage ;;
    esac
  done
  [ -n "$machine" ] && [ -n "$partitions" ] || usage
  [[ "$partitions" =~ ^[0-9]+$ ]] && [ "$partitions" -ge 1 ] && [ "$partitions" -le 1022 ] ||
    die "--partitions takes 1 to 1022 (partition ids 2 to 1023; the system-level host is partition 1)"
  local why
  why="$(unavailable)"
  [ -z "$why" ] || die "$why"
  machine="$(realpath "$machine")"
  build="$(realpath "$build")"
  local program
  for program in bin/morvek bin/ombrix-sim lib/libombrix-kexsim.so; do
    [ -e "$build/$program" ] || die "$build/$program is missing: build it first"
  done
  dir="$(realpath -m "$arg_dir")"
  [ ! -e "$dir/cluster.env" ] || die "a cluster is already in $dir"
  prefix="$(prefix_of "$dir")"
  family=ipv4
  [ "$ipv6" = no ] || family=ipv6
  mkdir -p "$dir/root" "$dir/pam.d"
  printf 'prefix=%q\nbuild=%q\nmachine=%q\nport=%q\nfamily=%q\n' "$prefix" "$build" "$machine" "$port" "$family" \
    >"$dir/cluster.env"
  trap 'echo "cluster.sh: start failed; removing what it made" >&2; cmd_stop "$dir" >/dev/null' EXIT

  # The demo's login, through pam_wrapper's password-file module.
  local multiarch pam_matrix service
  multiarch="$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"
  pam_matrix="/usr/lib/$multiarch/pam_wrapper/pam_matrix.so"
  [ -f "$pam_matrix" ] || pam_matrix="$(dpkg -L libpam-wrapper | grep '/pam_matrix.so$' | head -1)"
  printf '%s:%s:ombrix\n' "$demo_user" "$demo_password" >"$dir/passdb"
  printf '%s\n' "$demo_password" >"$dir/password"
  chmod 600 "$dir/passdb" "$dir/password"
  for service in ombrix other; do
    printf 'auth required %s passdb=%s\naccount required %s passdb=%s\n' \
      "$pam_matrix" "$dir/passdb" "$pam_matrix" "$dir/passdb" >"$dir/pam.d/$service"
  done

  # The hosts: the system-level host is partition 1, the others 2 to N+1.
  local -a names=(sys) ids=(1)
  local i
  for ((i = 2; i <= partitions + 1; i++)); do
    names+=("lpar$i")
    ids+=("$i")
  done
  printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$dir/etc-hosts"
  : >"$dir/hosts"
  for i in "${!names[@]}"; do
    local address
    address="$(address_of "${ids[$i]}")"
    printf '%s %s.%s %s\n' "$address" "${names[$i]}" "$domain" "${names[$i]}" >>"$dir/etc-hosts"
    printf '%s %s %s %s 0\n' "${names[$i]}" "$prefix-${names[$i]}" "$address" "$port" >>"$dir/hosts"
  done

  ip netns add "$prefix-net"
  ip -n "$prefix-net" link add br0 type bridge mcast_snooping 0
  ip -n "$prefix-net" link set br0 up
  for i in "${!names[@]}"; do
    make_host "${names[$i]}" "${ids[$i]}" "$(address_of "${ids[$i]}")"
  done

  agent_up sys no || exit 1
  set_pid sys "$launched_pid"
  # The partition agents start together and each waits for its registration.
  local -a waiting=()
  for name in "${names[@]:1}"; do
    (agent_up "$name" yes || exit 1; echo "$launched_pid" >"$dir/root/$name/agent.pid") &
    waiting+=($!)
  done
  local failed=0
  for i in "${waiting[@]}"; do wait "$i" || failed=1; done
  [ "$failed" = 0 ] || exit 1
  for name in "${names[@]:1}"; do set_pid "$name" "$(cat "$dir/root/$name/agent.pid")"; done
  trap - EXIT
  cat "$dir/hosts"
}

# Stops whatever a cluster of DIR left running and removes it; also after a
# failed start, and again.
cmd_stop() {
  [ $# -eq 1 ] || usage
  local stop_dir stop_prefix ns pid
  stop_dir="$(realpath -m "$1")"
  stop_prefix="$(prefix_of "$stop_dir")"
  local -a spaces=() pids=()
  mapfile -t spaces < <(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$stop_prefix-" || true)
  for ns in "${spaces[@]}"; do
    mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$ns" 2>/dev/null || true)
  done
  if [ "${#pids[@]}" -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    any_alive() {
      for pid in "${pids[@]}"; do alive "$pid" && return 0; done
      return 1
    }
    if ! wait_for 30 eval '! any_alive'; then
      kill -KILL "${pids[@]}" 2>/dev/null || true
      wait_for 30 eval '! any_alive' || echo "cluster.sh: processes of $stop_dir still run: ${pids[*]}" >&2
    fi
  fi
  for ns in "${spaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf /etc/netns/"$stop_prefix"-*
  rm -rf "$stop_dir/cluster.env" "$stop_dir/hosts" "$stop_dir/etc-hosts" "$stop_dir/pam.d" "$stop_dir/passdb" \
    "$stop_dir/password" "$stop_dir/root"
}

cmd_kill() {
  [ $# -ge 2 ] && [ $# -le 3 ] || usage
  load "$1"
  host_line "$2" | grep -q . || die "no host $2 in $dir"
  signal_agent "$2" "${3:-KILL}"
}

cmd_restart() {
  [ $# -eq 2 ] || usage
  load "$1"
  host_line "$2" | grep -q . || die "no host $2 in $dir"
  signal_agent "$2" TERM
  agent_up "$2" no || exit 1
  set_pid "$2" "$launched_pid"
  host_line "$2"
}

cmd_link() {
  [ $# -eq 3 ] && { [ "$3" = down ] || [ "$3" = up ]; } || usage
  load "$1"
  host_line "$2" | grep -q . || die "no host $2 in $dir"
  # The bridge's end goes down: the host keeps its link and addresses, and
  # what it sends is lost, as on a cut cable.
  ip -n "$prefix-net" link set "$2" "$3"
}

cmd_exec() {
  [ $# -ge 3 ] || usage
  load "$1"
  local ns
  ns="$(host_field "$2" 2)"
  shift 2
  exec ip netns exec "$ns" "$@"
}

[ $# -ge 1 ] || usage
command="$1"
shift
case "$command" in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  hosts) load "${1:?}" && cat "$dir/hosts" ;;
  kill) cmd_kill "$@" ;;
  restart) cmd_restart "$@" ;;
  link) cmd_link "$@" ;;
  exec) cmd_exec "$@" ;;
  prefix) prefix_of "${1:?}" ;;
  check)
    why="$(unavailable)"
    [ -z "$why" ] || { echo "$why"; exit 2; }
    ;;
  *) usage ;;
esac
