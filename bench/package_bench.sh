#!/usr/bin/env bash
# The package builder on one large payload (chunking off) against the floor of one read and one
# hash of the same file, `openssl dgst -sha256`, in one run: the payload sits in tmpfs, each
# step in a process of its own, the hash first so both meet the file in memory.
#   bench/package_bench.sh [PAYLOAD MiB, default 512]
# Goals: the build at most 1.5 times the floor's time; its peak resident memory (VmHWM) under
# 1.1 times the payload, as the builder holds each payload once. The builder must hold the
# payload in memory while openssl streams it through a small buffer, so the first write of a
# fresh buffer of the payload's size is timed on its own as well: some virtual machines make
# that far dearer than reading and hashing.
set -euo pipefail
cd "$(dirname "$0")/.."
mib="${1:-512}"
dir="${QEL_PACKAGE_BENCH_BUILD_DIR:-build-bench-package}"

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

now() { date +%s.%N; }
start=$(now)
openssl dgst -sha256 "$work/payload.bin" >/dev/null
end=$(now)
floor=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
declare -A ours
while read -r name value; do ours[$name]=$value; done < <("$bench" "$work")

touch=$("$bench" touch $((mib * 1024 * 1024)) | awk '/seconds/ {print $2}')
payload_kib=$((mib * 1024))
echo "payload: $mib MiB of random bytes in tmpfs, chunking off"
printf "openssl dgst -sha256: %s s; build: %s s; time ratio build/openssl: %s (goal <= 1.5)\n" \
  "$floor" "${ours[seconds]}" "$(awk -v a="${ours[seconds]}" -v b="$floor" 'BEGIN {printf "%.2f", a / b}')"
printf "first write of a fresh %s MiB buffer alone: %s s; build without it: %s s, ratio %s\n" "$mib" \
  "$touch" "$(awk -v a="${ours[seconds]}" -v t="$touch" 'BEGIN {printf "%.3f", a - t}')" \
  "$(awk -v a="${ours[seconds]}" -v t="$touch" -v b="$floor" 'BEGIN {printf "%.2f", (a - t) / b}')"
printf "peak RSS (VmHWM): %s KiB; ratio to the payload: %s (goal < 1.1)\n" "${ours[vmhwm_kib]}" \
  "$(awk -v a="${ours[vmhwm_kib]}" -v b="$payload_kib" 'BEGIN {printf "%.3f", a / b}')"
