#!/usr/bin/env bash
# Two figures of the built agent against the local test server, loopback only:
# - how long a stop (SIGINT) takes while a converge pass waits on a RegistryLogin that the
#   server never answers (the run mode's grace is 10 s; past it the exit is forced);
# - the agent's resident memory once an app has printed 500 lines of 1 MiB, while the channel
#   stays open, and once the channel has been reopened a few times (each open copies the
#   retained log records).
#   bench/stop_and_output.sh            builds Release binaries into build-bench first
#   QEL_BENCH_SKIP_BUILD=1 QEL_BENCH_BUILD_DIR=DIR bench/stop_and_output.sh   measures DIR's
# QEL_BENCH_AGENT=PATH measures another qel-agent (an older build) against this test server.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/stats.sh
dir="${QEL_BENCH_BUILD_DIR:-build-bench}"
build_bench_targets qel-agent qel-test-server
make_work_dir

# An app that prints 500 lines of 1 MiB (1 MiB - 1 bytes and a line feed), then stays.
mkdir -p "$work/loud"
echo '{}' > "$work/loud/app.config.v1.json"
cat > "$work/loud/start-loud.cmd" <<'APP'
python3 -c '
import sys
line = "x" * ((1 << 20) - 1) + "\n"
for _ in range(500):
    sys.stdout.write(line)
sys.stdout.flush()
'
echo done > printed
exec sleep 600
APP

# Starts the test server with the given options; sets $url.
start_server() {
  local log="$1"; shift
  "$dir/tests/qel-test-server" --app "$work/loud" "$@" > "$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do grep -q listening "$log" && break; sleep 0.1; done
  url=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$log")
  [ -n "$url" ] || { echo "the test server did not start: $(cat "$log")" >&2; exit 1; }
}

# Starts the agent against $url with data in $1; sets $agent.
start_agent() {
  "${QEL_BENCH_AGENT:-$dir/qel-agent}" --server "$url" --token bench-token --data-dir "$1" \
    --dns-bind 127.0.0.1:0 --log-no-color --log-level warn 2> "$1.log" &
  agent=$!
  pids+=("$agent")
}

rss_mib() { awk '$1 == "VmRSS:" {printf "%.0f", $2 / 1024}' "/proc/$agent/status"; }

# 1. The stop during a stuck pass.
start_server "$work/server1.log" --never-answer RegistryLogin
start_agent "$work/stuck"
for _ in $(seq 600); do grep -q "call RegistryLogin" "$work/server1.log" && break; sleep 0.1; done
grep -q "call RegistryLogin" "$work/server1.log" || { echo "no RegistryLogin came" >&2; exit 1; }
sleep 1
start_ns=$(date +%s%N)
kill -INT "$agent"
wait "$agent" && code=0 || code=$?
end_ns=$(date +%s%N)
forced=no
grep -q "forcing exit" "$work/stuck.log" && forced=yes
printf "stop during a stuck pass   %.2f s (exit code %d, forced exit: %s)\n" \
  "$(echo "($end_ns - $start_ns) / 1000000000" | bc -l)" "$code" "$forced"
kill "${pids[0]}" 2>/dev/null || true

# 2. Memory after loud output, with the channel kept open and with channels reopened.
for mode in open reopened; do
  extra=(--quiet)
  [ "$mode" = reopened ] && extra+=(--end-channels)
  start_server "$work/server-$mode.log" "${extra[@]}"
  start_agent "$work/$mode"
  printed="$work/$mode/apps/loud/default/printed"
  for _ in $(seq 1200); do [ -f "$printed" ] && break; sleep 0.1; done
  [ -f "$printed" ] || { echo "the app did not print in time" >&2; exit 1; }
  sleep 10  # the log streamer and the reopens catch up
  peak=$(awk '$1 == "VmHWM:" {printf "%.0f", $2 / 1024}' "/proc/$agent/status")
  printf "RSS, channel %-9s     %s MiB (peak %s MiB)\n" "$mode" "$(rss_mib)" "$peak"
  kill -INT "$agent"; wait "$agent" || true
done
