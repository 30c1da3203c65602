#!/usr/bin/env bash
# The agent's CPU time while it watches a process group through a 5 s grace, with many
# unrelated sleeping processes on the machine (3,000 by default), for this build against an
# older agent measured in the same run (by default the one built from bf77ffd, whose every look
# of the grace read the stat file of every process of the machine). Loopback only.
# - Grace: an app whose member ignores SIGTERM (its shell leader ends at it) is stopped by the
#   agent's stop (SIGINT): the agent's CPU seconds from the SIGINT to its exit, which comes once
#   the grace has run out and the group has had its SIGKILL.
# - Start: a group an earlier run recorded, whose process ignores SIGTERM: the agent's CPU
#   seconds from its start to "process group outlived SIGTERM; killing it", the end of that
#   group's 5 s grace (the start-up before the stop is in it, a few milliseconds).
#   bench/group_watch.sh [ROUNDS, default 3]
# QEL_BENCH_PROCESSES=N unrelated processes. QEL_BENCH_OLD_AGENT=PATH measures that build as the
# older agent; otherwise the commit QEL_BENCH_OLD_COMMIT (bf77ffd) is exported with `git archive`
# into $dir/old-agent-<commit> and its qel-agent built there (kept for later runs).
#
# Measured on the 8-core development machine while other developers built (load average 8 to
# 10), 3,000 unrelated processes, 3 rounds, medians (lowest-highest), Release builds:
#   grace  old 1.90 s of CPU (1.85-1.92), 38 % of a core   new 0.17 s (0.16-0.20), 3.5 %   old/new 10.9
#   start  old 3.61 s of CPU (3.58-3.86), 72 % of a core   new 0.10 s (0.08-0.10), 2.0 %   old/new 36.1
# What is left of the new figures is mostly two scans of /proc (the first look, and the one
# before the group is taken as gone) and, for the grace, the rest of the agent's stop.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/stats.sh
rounds="${1:-3}"
dir="${QEL_BENCH_BUILD_DIR:-build-bench}"
processes="${QEL_BENCH_PROCESSES:-3000}"
old_commit="${QEL_BENCH_OLD_COMMIT:-bf77ffd}"
build_bench_targets qel-agent qel-test-server
new_agent="$(pwd)/$dir/qel-agent"

old_agent="${QEL_BENCH_OLD_AGENT:-}"
if [ -z "$old_agent" ]; then
  src="$(pwd)/$dir/old-agent-$old_commit"
  if [ ! -x "$src/build/qel-agent" ]; then
    rm -rf "$src"
    mkdir -p "$src"
    git archive "$old_commit" | tar -x -C "$src"
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$src/build" -j "${QEL_JOBS:-3}" --target qel-agent >/dev/null
  fi
  old_agent="$src/build/qel-agent"
fi

make_work_dir

# The unrelated processes, in a session of their own so that they go together.
setsid bash -c "for i in \$(seq $processes); do sleep 3600 & done; wait" </dev/null &
crowd=$!
trap 'kill -- -$crowd 2>/dev/null || true; end_work' EXIT
for _ in $(seq 600); do
  [ "$(pgrep -c -s "$crowd" -x sleep || true)" -ge "$processes" ] && break
  sleep 0.1
done

# App "deaf": its shell leader ends at SIGTERM, its member ignores it.
mkdir -p "$work/deaf"
echo '{}' > "$work/deaf/app.config.v1.json"
cat > "$work/deaf/start-deaf.cmd" <<'APP'
sh -c "trap '' TERM; exec sleep 600" &
echo $! > member
exec sleep 600
APP
"$dir/tests/qel-test-server" --quiet --app "$work/deaf" > "$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q listening "$work/server.log" && break; sleep 0.1; done
url=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$work/server.log")
[ -n "$url" ] || { echo "the test server did not start: $(cat "$work/server.log")" >&2; exit 1; }

# Runs one measurement of one agent; prints its CPU seconds.
#   measure grace AGENT DATA_DIR    measure start AGENT DATA_DIR
cat > "$work/measure.py" <<'PY'
import os, signal, subprocess, sys, time

mode, agent, data, url = sys.argv[1:5]
tick = os.sysconf("SC_CLK_TCK")

def cpu(pid):  # the process's own CPU seconds and those of the children it reaped
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / tick

def wait_for(path, bound=120):
    end = time.monotonic() + bound
    while not os.path.exists(path):
        if time.monotonic() > end:
            sys.exit(f"{path} never came")
        time.sleep(0.05)

args = [agent, "--data-dir", data, "--dns-bind", "127.0.0.1:0", "--log-no-color",
        "--token", "bench-token"]
env = dict(os.environ, HOME=data)
for name in ("QEL_AGENT_NO_OS_DNS", "QEL_AGENT_NO_POOL_LOOPBACK", "NOTIFY_SOCKET"):
    env.pop(name, None)
if mode == "grace":
    proc = subprocess.Popen(args + ["--server", url], env=env, stderr=subprocess.DEVNULL)
    wait_for(os.path.join(data, "apps", "deaf", "default", "member"))
    time.sleep(4)  # past the app's first-line window: the agent idles
    before = cpu(proc.pid)
    proc.send_signal(signal.SIGINT)
    _, _, usage = os.wait4(proc.pid, 0)
    print(f"{usage.ru_utime + usage.ru_stime - before:.3f}")
else:
    # A group the earlier run recorded: a leader of its own session that ignores SIGTERM.
    leader = subprocess.Popen(["setsid", "sh", "-c", "trap '' TERM; exec sleep 600"])
    time.sleep(0.2)
    start = open(f"/proc/{leader.pid}/stat").read().rsplit(")", 1)[1].split()[19]
    boot = open("/proc/sys/kernel/random/boot_id").read().strip()
    os.makedirs(data)
    with open(os.path.join(data, "process-groups.json"), "w") as f:
        f.write(f'{{"boot_id":"{boot}","groups":[{{"pid":{leader.pid},'
                f'"start_time":{start},"what":"app deaf"}}]}}')
    proc = subprocess.Popen(args + ["--server", "http://127.0.0.1:9"], env=env,
                            stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        if "process group outlived SIGTERM; killing it" in line:
            print(f"{cpu(proc.pid):.3f}")
            break
    else:
        sys.exit("the agent never stopped the group")
    proc.kill()
    proc.wait()
    leader.kill()
    leader.wait()
PY

echo "$(pgrep -c -s "$crowd" -x sleep) unrelated processes; $(machine_state)"
declare -A cpu
for mode in grace start; do
  for build in old new; do cpu[$mode-$build]=""; done
done
for round in $(seq "$rounds"); do
  for mode in grace start; do
    for build in old new; do
      agent=$old_agent
      [ "$build" = new ] && agent=$new_agent
      seconds=$(python3 "$work/measure.py" "$mode" "$agent" "$work/$mode-$build-$round" "$url")
      cpu[$mode-$build]+=" $seconds"
      echo "round $round $mode $build: $seconds s of CPU"
    done
  done
done
for mode in grace start; do
  # shellcheck disable=SC2086
  old=$(median ${cpu[$mode-old]}); new=$(median ${cpu[$mode-new]})
  printf "%-6s old %s s of CPU (%s, %.1f %% of a core over 5 s)  new %s s (%s, %.1f %%)  old/new %s\n" \
    "$mode" "$old" "$(spread ${cpu[$mode-old]})" "$(echo "$old * 20" | bc -l)" \
    "$new" "$(spread ${cpu[$mode-new]})" "$(echo "$new * 20" | bc -l)" "$(ratio "$old" "$new")"
done
