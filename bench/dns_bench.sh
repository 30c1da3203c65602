#!/usr/bin/env bash
# The internal DNS resolver against dnsmasq serving the same records, in one run on this machine:
# each server pinned to the same CPU set, loaded by dnsperf from other CPUs with the same query
# mix (own-zone A, slot A, AAAA, SRV with additionals, NXDOMAIN). Prints queries per second at
# full load, latency percentiles at a fixed rate, and the ratios. Loopback only.
#   bench/dns_bench.sh [SECONDS per run, default 10] [ROUNDS, default 3]
# QEL_BENCH_BASELINE=path/to/an/older/dns_bench_server adds that build as a third server, so a
# change is measured against its baseline and dnsmasq in the same run.
# unbound (on PATH, or QEL_BENCH_UNBOUND=path/to/unbound) joins the run with the same records as
# local-data when it is there; the binary alone is enough (no service set up).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
rounds="${2:-3}"
server_cpus="${QEL_BENCH_SERVER_CPUS:-0}"   # both servers get these CPUs
load_cpus="${QEL_BENCH_LOAD_CPUS:-2-5}"     # dnsperf gets these
rate="${QEL_BENCH_LATENCY_QPS:-5000}"       # the fixed rate of the latency runs
dir="${QEL_BENCH_BUILD_DIR:-build-bench}"
threads=$(taskset -c "$server_cpus" nproc)

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BENCH=ON -DQEL_TESTS=OFF >/dev/null
cmake --build "$dir" -j "${QEL_JOBS:-3}" --target dns_bench_server >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

zone=web.corp.internal
cat > "$work/queries" <<Q
api.$zone A
api-1.$zone A
v6.$zone AAAA
_http._tcp.api.$zone SRV
nope.$zone A
Q

# Ours: the listener fed by a pushed state (bench/dns_bench_server.cc holds the same records).
start_ours() {  # binary name -> prints its port; it runs until the script ends
  mkfifo "$work/hold-$2"
  taskset -c "$server_cpus" "$1" "$threads" < "$work/hold-$2" > "$work/port-$2" &
  pids+=($!)
  eval "exec {fd_$2}> \"\$work/hold-\$2\""  # the server runs until this closes
  for _ in $(seq 100); do [ -s "$work/port-$2" ] && break; sleep 0.05; done
}
start_ours "$dir/bench/dns_bench_server" ours
ours_port=$(cat "$work/port-ours")
base_port=
if [ -n "${QEL_BENCH_BASELINE:-}" ]; then
  start_ours "$QEL_BENCH_BASELINE" base
  base_port=$(cat "$work/port-base")
fi

# dnsmasq with the same records from its own configuration; unknown names in the zone are
# NXDOMAIN (--local).
start_dnsmasq() {
  taskset -c "$server_cpus" dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --no-negcache \
    --listen-address=127.0.0.1 --bind-interfaces --port="$1" --user=root --pid-file= \
    --local=/$zone/ \
    --host-record=api.$zone,10.0.0.1 --host-record=api.$zone,10.0.0.2 --host-record=api.$zone,10.0.0.3 \
    --host-record=api-1.$zone,10.0.0.1 --host-record=api-2.$zone,10.0.0.2 --host-record=api-3.$zone,10.0.0.3 \
    --host-record=v6.$zone,fd00::1 \
    --srv-host=_http._tcp.api.$zone,api-1.$zone,8080,0,1 \
    --srv-host=_http._tcp.api.$zone,api-2.$zone,8080,10,1 \
    --srv-host=_http._tcp.api.$zone,api-3.$zone,8080,10,1 2>/dev/null &
  dnsmasq_pid=$!
}
for _ in $(seq 10); do  # a random loopback port; dnsmasq exits when it is taken
  dnsmasq_port=$((20000 + RANDOM % 40000))
  start_dnsmasq "$dnsmasq_port"
  sleep 0.5
  if kill -0 "$dnsmasq_pid" 2>/dev/null; then break; fi
done
pids+=("$dnsmasq_pid")

# unbound with the same records as local data, one thread, no recursion needed.
unbound_bin="${QEL_BENCH_UNBOUND:-$(command -v unbound || true)}"
unbound_port=
start_unbound() {
  cat > "$work/unbound.conf" <<U
server:
  interface: 127.0.0.1
  port: $1
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  num-threads: 1
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  rrset-roundrobin: yes
  local-zone: "$zone." static
  local-data: "$zone. 1 IN SOA ns.$zone. hostmaster.$zone. 1 1 1 1 1"
  local-data: "api.$zone. 5 IN A 10.0.0.1"
  local-data: "api.$zone. 5 IN A 10.0.0.2"
  local-data: "api.$zone. 5 IN A 10.0.0.3"
  local-data: "api-1.$zone. 1 IN A 10.0.0.1"
  local-data: "api-2.$zone. 1 IN A 10.0.0.2"
  local-data: "api-3.$zone. 1 IN A 10.0.0.3"
  local-data: "v6.$zone. 5 IN AAAA fd00::1"
  local-data: "_http._tcp.api.$zone. 1 IN SRV 0 1 8080 api-1.$zone."
  local-data: "_http._tcp.api.$zone. 1 IN SRV 10 1 8080 api-2.$zone."
  local-data: "_http._tcp.api.$zone. 1 IN SRV 10 1 8080 api-3.$zone."
remote-control:
  control-enable: no
U
  taskset -c "$server_cpus" "$unbound_bin" -d -c "$work/unbound.conf" 2>/dev/null &
  unbound_pid=$!
}
if [ -n "$unbound_bin" ]; then
  for _ in $(seq 10); do
    unbound_port=$((20000 + RANDOM % 40000))
    start_unbound "$unbound_port"
    sleep 0.5
    if kill -0 "$unbound_pid" 2>/dev/null; then break; fi
    unbound_port=
  done
  [ -n "$unbound_port" ] && pids+=("$unbound_pid")
fi

for port in "$ours_port" $base_port "$dnsmasq_port" $unbound_port; do  # all answer the mix
  for q in "api.$zone A" "_http._tcp.api.$zone SRV" "nope.$zone A"; do
    dig @127.0.0.1 -p "$port" +short +tries=1 +time=2 $q > /dev/null
  done
done

qps() {  # port -> queries per second at full load
  taskset -c "$load_cpus" dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "$seconds" -c 4 -T 2 -q 200 \
    2>&1 | awk '/Queries per second/ {print $4}'
}
latency() {  # port -> "p50 p90 p99 max" in microseconds at the fixed rate
  taskset -c "$load_cpus" dnsperf -s 127.0.0.1 -p "$1" -d "$work/queries" -l "$seconds" -Q "$rate" -v 2>/dev/null |
    awk '/^> / {print $NF * 1e6}' | sort -n |
    awk '{v[NR]=$1} END {printf "%.0f %.0f %.0f %.0f", v[int(NR*0.5)], v[int(NR*0.9)], v[int(NR*0.99)], v[NR]}'
}

echo "server CPUs: $server_cpus ($threads threads for ours; dnsmasq has one), load CPUs: $load_cpus"
echo "round  ours_qps  dnsmasq_qps  ratio${base_port:+  baseline_qps  vs_baseline}${unbound_port:+  unbound_qps  vs_unbound}"
ours_all=()
theirs_all=()
base_all=()
unbound_all=()
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }
for r in $(seq "$rounds"); do
  a=$(qps "$ours_port")
  b=$(qps "$dnsmasq_port")
  ours_all+=("$a")
  theirs_all+=("$b")
  line=$(printf "%5s  %8.0f  %11.0f  %5.2f" "$r" "$a" "$b" "$(ratio "$a" "$b")")
  if [ -n "$base_port" ]; then
    c=$(qps "$base_port")
    base_all+=("$c")
    line+=$(printf "  %12.0f  %11.2f" "$c" "$(ratio "$a" "$c")")
  fi
  if [ -n "$unbound_port" ]; then
    u=$(qps "$unbound_port")
    unbound_all+=("$u")
    line+=$(printf "  %11.0f  %10.2f" "$u" "$(ratio "$a" "$u")")
  fi
  echo "$line"
done
median() { printf "%s\n" "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ma=$(median "${ours_all[@]}")
mb=$(median "${theirs_all[@]}")
printf "median qps: ours %.0f, dnsmasq %.0f, ratio %.2f\n" "$ma" "$mb" "$(ratio "$ma" "$mb")"
if [ -n "$base_port" ]; then
  mc=$(median "${base_all[@]}")
  printf "median qps: baseline %.0f, ratio to dnsmasq %.2f; ours/baseline %.2f\n" "$mc" \
    "$(ratio "$mc" "$mb")" "$(ratio "$ma" "$mc")"
fi
if [ -n "$unbound_port" ]; then
  mu=$(median "${unbound_all[@]}")
  printf "median qps: unbound %.0f; ours/unbound %.2f\n" "$mu" "$(ratio "$ma" "$mu")"
fi
echo "latency at $rate qps (us): p50 p90 p99 max"
echo "  ours:    $(latency "$ours_port")"
if [ -n "$base_port" ]; then echo "  base:    $(latency "$base_port")"; fi
echo "  dnsmasq: $(latency "$dnsmasq_port")"
if [ -n "$unbound_port" ]; then echo "  unbound: $(latency "$unbound_port")"; fi
