#!/usr/bin/env bash
# Our artifact pull against hostile registries (bench/hostile_registry.cc): the peak resident
# memory of one pull (GNU time) for a 100 MiB manifest served with its length and for 1 GiB of
# manifest bytes streamed without one, and how long a registry that drips 4 bytes a second
# holds the pull (at most QEL_PULL_HOSTILE_WAIT seconds, default 180, are waited). Each pull runs
# in a process of its own (bench/pull_bench.cc).
#   bench/pull_hostile.sh
# QEL_BENCH_BASELINE=path/to/another/pull_bench measures that build the same way, for before
# and after figures.
set -euo pipefail
cd "$(dirname "$0")/.."
wait_limit="${QEL_PULL_HOSTILE_WAIT:-180}"
. bench/pull_build.sh pull_bench hostile_registry
puller="${QEL_BENCH_BASELINE:-$PWD/$dir/bench/pull_bench}"
peer="$PWD/$dir/bench/hostile_registry"

work=$(mktemp -d)
peer_pid=
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "puller: $puller; load: $(cut -d' ' -f1-3 /proc/loadavg)"
# One pull from a peer started in MODE with AMOUNT: seconds, peak RSS and the pull's error.
measure() {  # label mode amount
  rm -f "$work/port"
  "$peer" "$2" "$3" >"$work/port" &
  peer_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  local host
  host=$(cat "$work/port")
  rm -rf "$work/out" "$work/cache"
  local status=0
  QEL_CACHE_DIR="$work/cache" timeout "$wait_limit" /usr/bin/time -f "%e %M" -o "$work/time" \
    "$puller" pull "$host" r 1 "$work/out" >/dev/null 2>"$work/err" || status=$?
  kill "$peer_pid" 2>/dev/null
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=
  if [ "$status" = 124 ]; then
    printf '%-34s still pulling after %s s\n' "$1" "$wait_limit"
  else
    read -r seconds rss < <(tail -1 "$work/time")
    printf '%-34s %7.2f s  peak RSS %6.1f MiB  %s\n' "$1" "$seconds" \
      "$(awk -v k="$rss" 'BEGIN {print k / 1024}')" "$(grep -v '^Command' "$work/err" | head -1 | cut -c1-110)"
  fi
}
measure "manifest of 100 MiB, with length" big 100
measure "1 GiB of manifest, no length" endless 1024
measure "manifest dripping 4 bytes/s" drip 4
