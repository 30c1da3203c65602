# What the benchmark scripts share, sourced by them: the median and spread of a measurement's
# rounds, ratios, and the state of the machine to print beside each round.

stats() {  # values... -> "median lowest highest"
  printf "%s\n" "$@" | sort -g | awk '{v[NR]=$1} END {printf "%s %s %s", v[int((NR+1)/2)], v[1], v[NR]}'
}
median() { stats "$@" | cut -d' ' -f1; }
spread() { stats "$@" | awk '{printf "%s-%s", $2, $3}'; }  # values... -> "lowest-highest"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }  # a b -> a/b

# The load average, the free memory, and how much of it lies in free blocks of 2 MiB or more
# (order 9 and 10 in /proc/buddyinfo): what a huge page can be given from without compaction.
machine_state() {
  local blocks
  blocks=$(awk '{for (i = 14; i <= NF; i++) n += $i * 2 ^ (i - 14)} END {print n * 2}' /proc/buddyinfo)
  echo "load average $(cut -d' ' -f1-3 /proc/loadavg), free memory" \
    "$(awk '/MemFree/ {printf "%.1f", $2 / 1048576}' /proc/meminfo) GiB ($blocks MiB in free 2 MiB blocks)"
}

# Builds the named targets into $dir (Release, with the tests' tools) unless
# QEL_BENCH_SKIP_BUILD is set, which measures the binaries already there.
build_bench_targets() {  # targets...
  [ -n "${QEL_BENCH_SKIP_BUILD:-}" ] && return 0
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=ON >/dev/null
  cmake --build "$dir" -j "${QEL_JOBS:-3}" --target "$@" >/dev/null
}

# Makes $work, a temporary directory, and the list $pids; at exit the processes listed there
# are ended and waited for, and $work goes.
make_work_dir() {
  work=$(mktemp -d)
  pids=()
  trap end_work EXIT
}
end_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
