#!/usr/bin/env bash
# The package builder on one large payload (chunking off) against the floor of one read and one
# hash of the same file, `openssl dgst -sha256`, in one run: the payload sits in tmpfs, each
# step in a process of its own, the hash first so both meet the file in memory.
#   bench/package_bench.sh [PAYLOAD MiB, default 512] [ROUNDS, default 3]
# Goals: the build at most 1.5 times the floor's time; its peak resident memory (VmHWM) under
# 1.1 times the payload, as the builder holds each payload once. The builder must hold the
# payload in memory while openssl streams it through a small buffer, so the first write of a
# fresh buffer of the payload's size is timed on its own as well, as it comes (a fault per
# page) and faulted in at once as the builder does it (on huge pages when the kernel has
# enough free 2 MiB blocks for it): some virtual machines make that first write far dearer than
# reading and hashing. Free memory and the free 2 MiB blocks are printed with each round, and
# how much of the build's memory the kernel gave as huge pages.
#
# Every step runs on CPU QEL_BENCH_CPU (default 1); QEL_BENCH_RT=<priority> (root) runs them as
# real-time FIFO tasks, as bench/dns_bench.sh does, so that other work on a shared machine
# does not decide the figures. QEL_PACKAGE_BENCH_BASELINE=path/to/another/package_bench builds
# the same payload with that build too in every round (a change measured against the build
# before it). Figures are medians of the rounds with the lowest and highest beside them; the
# order of the steps rotates from round to round.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/stats.sh
mib="${1:-512}"
rounds="${2:-3}"
dir="${QEL_PACKAGE_BENCH_BUILD_DIR:-build-bench-package}"
cpu="${QEL_BENCH_CPU:-1}"
baseline="${QEL_PACKAGE_BENCH_BASELINE:-}"
run=(taskset -c "$cpu")
if [ -n "${QEL_BENCH_RT:-}" ]; then run=(chrt -f "$QEL_BENCH_RT" "${run[@]}"); fi

# A build directory given by the caller is used as it is configured (with QEL_BENCH=ON).
if [ -z "${QEL_PACKAGE_BENCH_BUILD_DIR:-}" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BENCH=ON -DQEL_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j "${QEL_JOBS:-3}" --target package_bench >/dev/null
bench="$dir/bench/package_bench"

work=$(mktemp -d "${QEL_PACKAGE_BENCH_TMP:-/dev/shm}/qel-package-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo '{}' >"$work/app.config.v1.json"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/payload.bin"
bytes=$((mib * 1024 * 1024))

now() { date +%s.%N; }
field() { awk -v k="$1" '$1 == k {print $2}'; }
declare -A v  # "<step>|<field>" -> values, one per round
add() { v["$1"]+=" $2"; }

steps=(openssl build touch huge-touch)
[ -n "$baseline" ] && steps+=(baseline)
step() {
  local out
  case $1 in
    openssl)
      local start end
      start=$(now)
      "${run[@]}" openssl dgst -sha256 "$work/payload.bin" >/dev/null
      end=$(now)
      add "openssl|seconds" "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')"
      return;;
    build) out=$("${run[@]}" "$bench" "$work");;
    baseline) out=$("${run[@]}" "$baseline" "$work");;
    touch) out=$("${run[@]}" "$bench" touch "$bytes" plain);;
    huge-touch) out=$("${run[@]}" "$bench" touch "$bytes" huge);;
  esac
  for k in seconds vmhwm_kib anon_huge_kib; do
    local x
    x=$(echo "$out" | field "$k")
    [ -n "$x" ] && add "$1|$k" "$x"
  done
  return 0
}

echo "payload: $mib MiB of random bytes in tmpfs, chunking off; CPU $cpu${QEL_BENCH_RT:+, real-time FIFO $QEL_BENCH_RT}; $rounds rounds"
for r in $(seq "$rounds"); do
  state=$(machine_state)
  n=${#steps[@]}
  for i in $(seq 0 $((n - 1))); do step "${steps[$(((i + r) % n))]}"; done
  line="round $r ($state):"
  for s in "${steps[@]}"; do line+=" $s $(echo ${v["$s|seconds"]} | awk '{print $NF}')"; done
  echo "$line"
done

shown() {  # step field -> "median (lowest-highest)"
  echo "$(median ${v["$1|$2"]}) ($(spread ${v["$1|$2"]}))"
}
floor=$(median ${v["openssl|seconds"]})
build=$(median ${v["build|seconds"]})
touch=$(median ${v["touch|seconds"]})
huge=$(median ${v["huge-touch|seconds"]})
echo
echo "seconds, median of $rounds rounds (lowest-highest):"
echo "  openssl dgst -sha256  $(shown openssl seconds)"
echo "  build                 $(shown build seconds); huge pages given: $(median ${v["build|anon_huge_kib"]}) KiB"
[ -n "$baseline" ] && echo "  baseline build        $(shown baseline seconds); huge pages given: $(median ${v["baseline|anon_huge_kib"]:-0}) KiB"
echo "  fresh $mib MiB written, a fault per page:        $(shown touch seconds)"
echo "  fresh $mib MiB faulted at once as the builder does (huge pages when free): $(shown huge-touch seconds); huge pages given: $(median ${v["huge-touch|anon_huge_kib"]}) KiB"
echo "ratios of medians:"
echo "  build/openssl $(ratio "$build" "$floor") (goal <= 1.5)"
if [ -n "$baseline" ]; then
  base=$(median ${v["baseline|seconds"]})
  echo "  baseline/openssl $(ratio "$base" "$floor"); build/baseline $(ratio "$build" "$base")"
fi
echo "  fresh memory: faulted at once/a fault per page $(ratio "$huge" "$touch"); the build without its first write of" \
  "fresh memory: $(awk -v a="$build" -v t="$huge" -v b="$floor" 'BEGIN {printf "%.2f", (a - t) / b}') of openssl"
vmhwm=$(median ${v["build|vmhwm_kib"]})
echo "peak RSS (VmHWM): $vmhwm KiB; ratio to the payload: $(ratio "$vmhwm" $((mib * 1024))) (goal < 1.1)"
