#!/usr/bin/env bash
# The agent's idle footprint: the agent connected to the local test server (heartbeats every
# second), left idle, then measured from /proc: resident memory (RSS, anonymous and
# file-backed, peak RSS), CPU time used while idle, threads and open descriptors. Loopback only.
#   bench/idle_footprint.sh [IDLE SECONDS, default 60]
# Goal: under 15 MiB RSS and under 1% of one core while idle.
set -euo pipefail
cd "$(dirname "$0")/.."
idle="${1:-60}"
dir="${QEL_BENCH_BUILD_DIR:-build-bench}"

. bench/stats.sh
# QEL_BENCH_SKIP_BUILD=1 measures the binaries already in $dir as they are.
build_bench_targets qel-agent qel-test-server
make_work_dir

"$dir/tests/qel-test-server" --heartbeat-secs 1 > "$work/server.log" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/server.log" && break; sleep 0.1; done
url=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$work/server.log")
[ -n "$url" ] || { echo "the test server did not start" >&2; exit 1; }

"$dir/qel-agent" --server "$url" --token bench-token --data-dir "$work/data" \
  --dns-bind 127.0.0.1:0 --log-no-color 2> "$work/agent.log" &
agent=$!
pids+=("$agent")

# Settled: connected (a session, or at least the listener when no session loop runs) and a
# few seconds for start-up allocations to finish.
for _ in $(seq 100); do
  grep -q -e "runtime session opened" -e "internal DNS resolver listening" "$work/agent.log" && break
  sleep 0.1
done
sleep 3

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
start_ticks=$(cpu_ticks)
start_ns=$(date +%s%N)
sleep "$idle"
end_ticks=$(cpu_ticks)
end_ns=$(date +%s%N)

status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$agent/status"; }
rss=$(status VmRSS)
anon=$(status RssAnon)
file=$(status RssFile)
hwm=$(status VmHWM)
threads=$(status Threads)
fds=$(ls "/proc/$agent/fd" | wc -l)
beats=$(grep -c "call Heartbeat" "$work/server.log" || true)

awk -v rss="$rss" -v anon="$anon" -v file="$file" -v hwm="$hwm" -v threads="$threads" -v fds="$fds" \
    -v used="$((end_ticks - start_ticks))" -v ticks="$ticks" \
    -v wall="$(( (end_ns - start_ns) / 1000000 ))" -v beats="$beats" 'BEGIN {
  cpu = used / ticks
  printf "idle for            %.1f s (%d heartbeats seen by the server)\n", wall / 1000, beats
  printf "RSS                 %.1f MiB (peak %.1f MiB)\n", rss / 1024, hwm / 1024
  printf "anonymous RSS       %.1f MiB\n", anon / 1024
  printf "file-backed RSS     %.1f MiB\n", file / 1024
  printf "CPU while idle      %.2f s = %.3f%% of one core\n", cpu, 100 * cpu / (wall / 1000)
  printf "threads             %d\n", threads
  printf "open descriptors    %d\n", fds
}'
