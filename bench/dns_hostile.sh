#!/usr/bin/env bash
# The built agent's DNS listener under two floods any local user can cause, loopback only:
#  1. idle TCP connections: the agent started with 512 descriptors at most (soft and hard
#     limit), then CONNECTIONS (default 3000) connections to its DNS port opened and left idle;
#     prints the agent's open descriptors before and during the flood, and how long it takes
#     to connect again to its server restarted during the flood (at most 30 s are waited);
#  2. names only the server could answer, while the server holds every ResolveOrgName call:
#     NAMES (default 30000) distinct names of other projects in 10 s (dnsperf); prints the
#     agent's resident memory before, right after, and 10 s after.
#   bench/dns_hostile.sh [CONNECTIONS] [NAMES]
# QEL_BENCH_BASELINE=path/to/another/qel-agent measures that build the same way, for before and
# after figures.
set -euo pipefail
cd "$(dirname "$0")/.."
connections="${1:-3000}"
names="${2:-30000}"
dir="${QEL_BENCH_BUILD_DIR:-build-bench}"

. bench/stats.sh
build_bench_targets qel-agent qel-test-server
ulimit -Sn $((connections + 256))  # this shell holds the flood

make_work_dir

wait_for() {  # file pattern
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1:" >&2
  tail -5 "$1" >&2
  return 1
}

cat > "$work/state.json" <<J
{"project":"web","revision":"1","suffix":"corp.internal","pools":[]}
J
awk -v n="$names" 'BEGIN {for (i = 0; i < n; i++) printf "n%d.p%d.corp.internal A\n", i, i}' > "$work/names"

start_server() {  # name, options...
  local name=$1
  shift
  "$dir/tests/qel-test-server" --resolver-state "$work/state.json" --never-answer ResolveOrgName "$@" > "$work/$name-server.log" &
  server_pid=$!
  pids+=("$server_pid")
  wait_for "$work/$name-server.log" listening
}

# The agent with a test server of its own: name, binary, prlimit value -> sets pid and port.
start() {
  local name=$1 bin=$2 nofile=$3
  start_server "$name"
  local url
  url=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$work/$name-server.log")
  mkdir -p "$work/$name-home"
  HOME="$work/$name-home" prlimit --nofile="$nofile" -- "$bin" --server "$url" --token bench \
    --data-dir "$work/$name-data" --dns-bind 127.0.0.1:0 --no-os-dns --no-pool-loopback \
    --log-no-color 2> "$work/$name.log" &
  pid=$!
  pids+=("$pid")
  wait_for "$work/$name.log" "internal DNS resolver listening"
  port=$(sed -n 's/.*internal DNS resolver listening.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.log" | head -1)
  for _ in $(seq 100); do  # the state is pushed: another project's apex answers NOERROR
    dig @127.0.0.1 -p "$port" +tries=1 +time=1 shop.corp.internal A | grep -q 'status: NOERROR' && return 0
    sleep 0.1
  done
  return 1
}
descriptors() { ls "/proc/$1/fd" | wc -l; }
rss_mib() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

measure() {  # name, binary
  local name=$1 bin=$2
  start "$name-flood" "$bin" 512:512
  local before
  before=$(descriptors "$pid")
  local fds=()
  for _ in $(seq "$connections"); do
    { exec {fd}<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || break
    fds+=("$fd")
  done
  sleep 2
  local during
  during=$(descriptors "$pid")
  local server_port
  server_port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name-flood-server.log")
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  start_server "$name-again" --port "$server_port"
  local reconnected="not within 30 s" started=$SECONDS
  for _ in $(seq 300); do
    if grep -q ' call Connect$' "$work/$name-again-server.log"; then
      reconnected="after $((SECONDS - started)) s"
      break
    fi
    sleep 0.1
  done
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  echo "$name: descriptors $before before, $during during ${#fds[@]} idle connections;" \
    "server restarted during the flood: connected again $reconnected"

  start "$name-names" "$bin" 4096:4096
  local rss0 rss1 rss2
  rss0=$(rss_mib "$pid")
  dnsperf -s 127.0.0.1 -p "$port" -d "$work/names" -n 1 -Q $((names / 10)) -t 4 > /dev/null 2>&1 || true
  rss1=$(rss_mib "$pid")
  sleep 10
  rss2=$(rss_mib "$pid")
  echo "$name: RSS $rss0 MiB before, $rss1 MiB after $names unknown names, $rss2 MiB 10 s later"
}

measure agent "$dir/qel-agent"
if [ -n "${QEL_BENCH_BASELINE:-}" ]; then measure baseline "$QEL_BENCH_BASELINE"; fi
