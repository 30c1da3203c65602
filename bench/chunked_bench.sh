#!/usr/bin/env bash
# The chunked-zstd layer writer and reader against the zstd command on the same payload, one
# run each and each in a process of its own, in tmpfs: a payload of half text-like, half random
# bytes (32 MiB stripes), level 3. Prints seconds and the ratios zstd/ours in time (above 1:
# ours faster).
#   bench/chunked_bench.sh [PAYLOAD MiB, default 1024] [ROUNDS of the decode, default 3]
# Goals: the frame-region decode at least as fast as zstd -d (the same library on the same
# frames); the encode at least 0.6x zstd -3 -T1 and 0.5x zstd -3 -T2. The encode makes two
# passes zstd does not (content-defined chunking, the blob's SHA-256): their shares are printed.
# Real layer chunk sizes and TOC.
#
# Our code returns the blob and the decoded payload in memory, while the zstd command streams
# through small buffers to /dev/null: ours pays the first touch of every page of its output.
# Some virtual machines make that touch far dearer than the copy itself (first_touch below is
# 1 GiB written afresh). Each of our steps therefore runs twice: cold, in a fresh process as a
# package build meets it, and warm, in a process whose allocator faulted its memory in before
# the clock started. The page faults inside each timed step are printed. The decode grows its
# output on huge pages where the kernel has them to give, so the first touch of 1 GiB is timed
# with the same hint too; free memory and the free 2 MiB blocks are printed with each decode
# round.
#
# The decode steps (zstd -d and ours) run ROUNDS times, on CPU QEL_BENCH_CPU (default 1), in an
# order that rotates from round to round; their figures are medians (lowest-highest beside
# them). QEL_BENCH_RT=<priority> (root) runs them as real-time FIFO tasks, as
# bench/dns_bench.sh does. QEL_CHUNKED_BENCH_BASELINE=path/to/another/chunked_bench decodes with
# that build too in every round (a change measured against the build before it).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/stats.sh
mib="${1:-1024}"
rounds="${2:-3}"
dir="${QEL_CHUNKED_BENCH_BUILD_DIR:-build-bench-chunked}"
all=$(nproc)
baseline="${QEL_CHUNKED_BENCH_BASELINE:-}"
pinned=(taskset -c "${QEL_BENCH_CPU:-1}")
if [ -n "${QEL_BENCH_RT:-}" ]; then pinned=(chrt -f "$QEL_BENCH_RT" "${pinned[@]}"); fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BENCH=ON -DQEL_TESTS=OFF >/dev/null
cmake --build "$dir" -j "${QEL_JOBS:-3}" --target chunked_bench >/dev/null
bench="$dir/bench/chunked_bench"

work=$(mktemp -d "${QEL_CHUNKED_BENCH_TMP:-/dev/shm}/qel-chunked-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
payload="$work/payload"
"$bench" payload "$payload" $((mib * 1024 * 1024))

now() { date +%s.%N; }
timed() {  # command... -> seconds
  local start end
  start=$(now)
  "$@" >/dev/null
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}'
}
share() { awk -v part="$1" -v whole="$2" 'BEGIN {printf "%.0f %%", 100 * part / whole}'; }
declare -A cold warm zstd_s
record() {  # array name < "name value" lines
  local -n into=$1
  while read -r name value; do into[$name]=$value; done
}

first_touch=$("$bench" touch 1073741824 | awk '{print $2}')
first_touch_huge=$("$bench" touch 1073741824 huge | awk '{print $2}')
for n in 1 2 "$all"; do
  zstd_s[encode_$n]=$(timed zstd -q -3 -T"$n" -c "$payload")
  if [ "$n" = "$all" ]; then
    record cold < <("$bench" encode "$payload" 3 "$n" "$work/blob")
  else
    record cold < <("$bench" encode "$payload" 3 "$n")
  fi
  record warm < <("$bench" --warm encode "$payload" 3 "$n")
done
zstd_bytes=$(zstd -q -3 -T"$all" -c "$payload" | wc -c)
rm -f "$payload"
declare -A runs  # "<who> <key>" -> decode figures, one per round
collect() {  # who command... -> the command's "name value" lines kept per round
  local who=$1 name value
  shift
  while read -r name value; do runs["$who $name"]+=" $value"; done < <("$@")
}
decode_steps=(zstd cold warm)
[ -n "$baseline" ] && decode_steps+=(baseline)
for r in $(seq "$rounds"); do
  echo "decode round $r: $(machine_state)"
  n=${#decode_steps[@]}
  for i in $(seq 0 $((n - 1))); do
    case ${decode_steps[$(((i + r) % n))]} in
      zstd) runs["zstd decode"]+=" $(timed "${pinned[@]}" zstd -q -d -c "$work/blob")";;
      cold) for step in region layer; do collect cold "${pinned[@]}" "$bench" decode "$step" "$work/blob"; done;;
      warm) for step in region layer; do collect warm "${pinned[@]}" "$bench" --warm decode "$step" "$work/blob"; done;;
      baseline) for step in region layer; do collect baseline "${pinned[@]}" "$baseline" decode "$step" "$work/blob"; done;;
    esac
  done
done
zstd_s[decode]=$(median ${runs["zstd decode"]})
for key in decode_region decode_layer decode_region_faults decode_layer_faults; do
  cold[$key]=$(median ${runs["cold $key"]})
  warm[$key]=$(median ${runs["warm $key"]})
done

echo "payload: $mib MiB, 32 MiB stripes of text-like and random bytes; level 3; $all cores;" \
  "first touch of 1 GiB: $first_touch s, with the huge-page hint: $first_touch_huge s"
printf "sizes: our blob %s bytes in %s chunks (%s compressed); zstd -3 %s bytes\n" \
  "${cold[blob_bytes]}" "${cold[chunks]}" "${cold[compressed_chunks]}" "$zstd_bytes"
row() {  # label key zstd_key
  printf "%-32s %7s %7s %7s %6s %6s %8s %8s\n" "$1" "${cold[$2]}" "${warm[$2]}" "${zstd_s[$3]}" \
    "$(ratio "${zstd_s[$3]}" "${cold[$2]}")" "$(ratio "${zstd_s[$3]}" "${warm[$2]}")" \
    "${cold[$2_faults]}" "${warm[$2_faults]}"
}
printf "%-32s %7s %7s %7s %6s %6s %8s %8s\n" "step (zstd command)" "cold s" "warm s" "zstd s" \
  "cold x" "warm x" "faults" "faults"
for n in 1 2 "$all"; do row "encode, $n thread(s) (-3 -T$n)" "encode_$n" "encode_$n"; done
row "frame-region decode (-d)" decode_region decode
row "whole verified decode (-d)" decode_layer decode
echo "decode, median of $rounds rounds on CPU ${QEL_BENCH_CPU:-1}${QEL_BENCH_RT:+ (real-time FIFO $QEL_BENCH_RT)}, seconds (lowest-highest):"
echo "  zstd -d $(median ${runs["zstd decode"]}) ($(spread ${runs["zstd decode"]}))"
for step in region layer; do
  for who in cold warm baseline; do
    [ -n "${runs["$who decode_$step"]:-}" ] || continue
    m=$(median ${runs["$who decode_$step"]})
    echo "  $step, $who: $m ($(spread ${runs["$who decode_$step"]})), zstd/ours $(ratio "${zstd_s[decode]}" "$m")" \
      "$([ $step = region ] && echo "(goal >= 1.0) ")$(median ${runs["$who decode_${step}_faults"]}) page faults"
  done
done
echo "passes zstd does not make, as shares of the one-thread encode in the same process:"
for kind in cold warm; do
  declare -n run=$kind
  echo "  $kind: chunking ${run[chunker_1]} s ($(share "${run[chunker_1]}" "${run[encode_1]}")), blob SHA-256" \
    "${run[blob_sha256_1]} s ($(share "${run[blob_sha256_1]}" "${run[encode_1]}"))"
done
