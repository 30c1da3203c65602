#!/usr/bin/env bash
# Our artifact pull against the tools that do part of its work, on a one-layer artifact of
# random bytes in a local docker-registry: a pull with a cold cache and one served from the
# cache, `curl -s -o FILE` of the layer blob, `openssl dgst -sha256 FILE`, `cp` of it, and
# `skopeo copy docker://... oci:DIR`. Each step runs QEL_PULL_BENCH_RUNS times (default 5) in
# a process of its own; medians are printed, first with every output (cache, files, curl's
# file, skopeo's layout) on tmpfs, then on disk, where fsync shows. `openssl speed -evp sha256`
# gives the hashing limit.
#   bench/pull_bench.sh [PAYLOAD MiB, default 1024]
# Goals: the hashing hides behind the download (cold pull <= 1.15 x curl to a file on tmpfs,
# not curl + dgst; <= 1.5 x on disk, where the pull flushes its file for crash safety and curl
# does not); a cache hit <= 1.2 x (openssl dgst + cp); well ahead of skopeo. The last lines
# repeat the two cold-pull ratios with their medians and the load average.
set -euo pipefail
cd "$(dirname "$0")/.."
mib="${1:-1024}"
runs="${QEL_PULL_BENCH_RUNS:-5}"
. bench/pull_build.sh pull_bench
bench="$PWD/$dir/bench/pull_bench"

work=$(mktemp -d /dev/shm/qel-pull-bench.XXXXXX)
disk=$(mktemp -d "${QEL_PULL_BENCH_DISK:-$PWD/$dir}/qel-pull-bench.XXXXXX")
tests/support/registry/serve-registry anonymous "$work/registry" 2>"$work/registry.log" &
registry_pid=$!
# The wait reports the registry's death by signal: under set -e the trap would stop there.
trap 'kill "$registry_pid" 2>/dev/null; wait "$registry_pid" 2>/dev/null || true; rm -rf "$work" "$disk"' EXIT
host=
for _ in $(seq 300); do
  host=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/registry.log" | head -1 | cut -d' ' -f3) || true
  [ -n "$host" ] && break
  sleep 0.1
done
[ -n "$host" ] || { echo "docker-registry did not start" >&2; cat "$work/registry.log" >&2; exit 1; }
export HOME="$work"  # skopeo's own files

head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/payload"
digest=$("$bench" push "$host" bench/app 1.0 "$work/payload")
rm -f "$work/payload"
bytes=$((mib * 1024 * 1024))
blob_url="http://$host/v2/bench/app/blobs/$digest"

now() { date +%s.%N; }
timed() {  # command... -> seconds
  local start end
  start=$(now)
  "$@" >/dev/null
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}'
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
rate() { awk -v s="$1" -v n="$bytes" 'BEGIN {printf "%.2f GB/s", n / s / 1e9}'; }

# OpenSSL's SHA-256 on 16 KiB blocks, in bytes per second.
sha_limit=$(openssl speed -seconds 2 -evp sha256 2>/dev/null | awk '/^sha256/ {v = $NF} END {sub("k", "", v); print v * 1000}')

echo "payload: $mib MiB, $runs runs per step, medians in seconds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
summary=()
for place in tmpfs disk; do
  if [ "$place" = tmpfs ]; then out="$work/out"; else out="$disk/out"; fi
  mkdir -p "$out"
  cold=() hit=() curl_s=() dgst_s=() cp_s=() skopeo_s=()
  for _ in $(seq "$runs"); do
    rm -rf "$out/cache" "$out/dest"
    cold+=("$(QEL_CACHE_DIR="$out/cache" "$bench" pull "$host" bench/app 1.0 "$out/dest")")
    rm -rf "$out/dest"
    hit+=("$(QEL_CACHE_DIR="$out/cache" "$bench" pull "$host" bench/app 1.0 "$out/dest")")
    rm -rf "$out/cache" "$out/dest" "$out/blob"
    curl_s+=("$(timed curl -s -o "$out/blob" "$blob_url")")
    dgst_s+=("$(timed openssl dgst -sha256 "$out/blob")")
    cp_s+=("$(timed cp "$out/blob" "$out/copy")")
    rm -f "$out/blob" "$out/copy"
    rm -rf "$out/oci"
    skopeo_s+=("$(timed skopeo copy -q --src-tls-verify=false "docker://$host/bench/app:1.0" "oci:$out/oci:1.0")")
    rm -rf "$out/oci"
  done
  c=$(echo "${cold[*]}" | median)
  h=$(echo "${hit[*]}" | median)
  u=$(echo "${curl_s[*]}" | median)
  d=$(echo "${dgst_s[*]}" | median)
  p=$(echo "${cp_s[*]}" | median)
  s=$(echo "${skopeo_s[*]}" | median)
  dp=$(awk -v a="$d" -v b="$p" 'BEGIN {printf "%.3f", a + b}')
  echo
  echo "== outputs on $place"
  printf '%-34s %8s  %s\n' "pull, cold cache" "$c" "$(rate "$c")" \
    "pull, cache hit" "$h" "$(rate "$h")" \
    "curl -s -o FILE" "$u" "$(rate "$u")" \
    "openssl dgst -sha256 FILE" "$d" "$(rate "$d")" \
    "cp FILE" "$p" "$(rate "$p")" \
    "skopeo copy docker:// oci:" "$s" "$(rate "$s")"
  if [ "$place" = tmpfs ]; then goal=1.15; else goal=1.5; fi
  echo "cold pull / curl:            $(ratio "$c" "$u")  (goal <= $goal; curl + dgst would be $(ratio "$(awk -v a="$u" -v b="$d" 'BEGIN {print a + b}')" "$u"))"
  echo "cache hit / (dgst + cp):     $(ratio "$h" "$dp")  (goal <= 1.2)"
  echo "skopeo / cold pull:          $(ratio "$s" "$c")  (above 1: ours faster)"
  echo "cold pull / SHA-256 limit:   $(awk -v s="$c" -v n="$bytes" -v l="$sha_limit" 'BEGIN {printf "%.2f", n / s / l}')  (OpenSSL: $(awk -v l="$sha_limit" 'BEGIN {printf "%.2f GB/s", l / 1e9}'))"
  summary+=("$(printf 'cold pull %s MiB / curl -o (%s): %s  (goal <= %s; %s s / %s s; load %s)' \
    "$mib" "$place" "$(ratio "$c" "$u")" "$goal" "$c" "$u" "$(cut -d' ' -f1 /proc/loadavg)")")
  rm -rf "$out"
done
echo
printf '%s\n' "${summary[@]}"
