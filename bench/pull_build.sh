# Sourced by the pull benchmarks, from the repository's root: builds the targets it is given in
# $QEL_PULL_BENCH_BUILD_DIR (default build-bench-pull), a Release build unless that directory
# already holds a build of another type (its objects are reused), and sets `dir` to it.
dir="${QEL_PULL_BENCH_BUILD_DIR:-build-bench-pull}"
if [ -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DQEL_BENCH=ON >/dev/null
else
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BENCH=ON -DQEL_TESTS=OFF >/dev/null
fi
echo "build: $dir ($(grep '^CMAKE_BUILD_TYPE:' "$dir/CMakeCache.txt" | cut -d= -f2))"
cmake --build "$dir" -j "${QEL_JOBS:-3}" --target "$@" >/dev/null
