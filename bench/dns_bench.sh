#!/usr/bin/env bash
# The internal DNS resolver as the node runs it: the built qel-agent, fed its resolver state by
# the local test server over its channel, against unbound and dnsmasq serving the same records
# and against the machine's own limit (dns_min_responder: recvmmsg/sendmmsg and a canned reply
# on one thread), all in one run, loopback only.
#   bench/dns_bench.sh [SECONDS per measurement, default 5] [ROUNDS, default 5]
#
# Servers (each pinned to the same CPUs, QEL_BENCH_SERVER_CPUS, default 1):
#   agent       the agent with the state (pools api of 3 members and v6)
#   agent+push  the same, with the test server pushing the state again every 100 ms
#   agent-100k  the same with the pool api grown to 100,000 members
#   unbound     unbound 1.17 with the records as local-data (QEL_BENCH_UNBOUND=path/to/unbound, or
#               on PATH; unpack it with `apt-get download unbound && dpkg -x unbound_*.deb dir`)
#   dnsmasq     dnsmasq with the same records (--host-record, --srv-host)
#   minimal     bench/dns_min_responder
#   baseline    with QEL_BENCH_BASELINE=path/to/another/qel-agent: that build, run as agent is
#               (a change measured against the build before it, in the same run)
# With QEL_BENCH_PERF=1 the run ends with a profile (perf record) of agent, and of baseline
# when there is one, each under the UDP load and under the TCP load of many clients, and prints
# their shares by library and top entries by symbol.
# Query mix (no EDNS): own-zone A of the pool, A of one slot, AAAA, SRV with address
# additionals, NXDOMAIN. UDP load comes from dnsperf, TCP load from bench/dns_tcp_load, which
# reads and checks every answer (ids, question, rcode, every record to the message's end);
# before the rounds it checks each server's TCP answers once in both TCP modes and prints what
# it found. The loads run on QEL_BENCH_LOAD_CPUS (default 2-5), the test servers on
# QEL_BENCH_AUX_CPUS (default 6-7).
#
# How to read it: every round measures every server once, in an order that rotates from round
# to round, each after a warm-up run that is not counted, so that a change in the machine's
# load falls on all of them alike. Figures are the median of the rounds with the spread (lowest
# and highest) beside them; ratios are taken from medians, and for the throughput ratios also
# per round (their spread says how far one round can mislead). The load average is printed
# before and after: on a busy machine the spread grows and only ratios from the same run mean
# anything. On a machine others use, QEL_BENCH_RT=<priority> (root) runs the servers and
# dnsperf as real-time FIFO tasks (chrt; the kernel still leaves other work 5 % of each CPU):
# otherwise whatever else runs on those CPUs decides much of the figures, and a server with
# several threads gets several shares of a contended CPU where a single-threaded one gets one.
# Loopback traffic raises no device interrupts (the kernel delivers each datagram in the
# sender's system call); QEL_BENCH_PIN_IRQS=1 moves device interrupts off the server and load
# CPUs for the run where /proc/irq is writable, and restores them afterwards.
#
# Sections: UDP queries per second at full load; UDP latency (p50, p90, p99, microseconds) at
# a fixed rate (QEL_BENCH_LATENCY_QPS, default 5000), with the system calls and context switches
# of each server's process per answered query at that rate where perf can count them; TCP queries per second, with connections
# per second and latency from send to answer under that full load: 64 clients each asking 4
# queries per connection one after the other, then closing and connecting again; and one client
# keeping 64 queries outstanding on one connection. unbound gets incoming-num-tcp 128 (its
# default of 10 would queue most of the 64 clients in the accept backlog); dnsmasq answers TCP
# in a child process per connection and closes a connection after 100 queries, which the
# pipelining client meets by connecting again.
# Goals: agent >= 1.5x unbound and >= 2x dnsmasq and >= 0.5x minimal in UDP qps; latency at or
# below the better peer at each percentile; agent+push within 10 % of agent; agent-100k costs
# (agent qps / agent-100k qps) within 2x.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/stats.sh
seconds="${1:-5}"
rounds="${2:-5}"
server_cpus="${QEL_BENCH_SERVER_CPUS:-1}"
load_cpus="${QEL_BENCH_LOAD_CPUS:-2-5}"
aux_cpus="${QEL_BENCH_AUX_CPUS:-6-7}"
rate="${QEL_BENCH_LATENCY_QPS:-5000}"
dir="${QEL_BENCH_BUILD_DIR:-build-bench}"
load_threads=$(taskset -c "$load_cpus" nproc)
rt=()
if [ -n "${QEL_BENCH_RT:-}" ]; then rt=(chrt -f "$QEL_BENCH_RT"); fi

if [ -z "${QEL_BENCH_SKIP_BUILD:-}" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BENCH=ON -DQEL_TESTS=ON >/dev/null
  cmake --build "$dir" -j "${QEL_JOBS:-3}" --target qel-agent qel-test-server dns_min_responder dns_tcp_load >/dev/null
fi
agent_bin="${QEL_BENCH_AGENT:-$dir/qel-agent}"  # another build's agent can be measured the same way

work=$(mktemp -d)
pids=()
irq_restore=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for r in "${irq_restore[@]}"; do echo "${r#*=}" > "${r%%=*}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "${QEL_BENCH_PIN_IRQS:-}" ]; then
  others=$(python3 -c "import os; s=set(os.sched_getaffinity(0)); print(','.join(str(c) for c in sorted(s)))")
  keep=$(taskset -c "$aux_cpus" python3 -c "import os; print(','.join(str(c) for c in sorted(os.sched_getaffinity(0))))")
  pinned=0
  for f in /proc/irq/*/smp_affinity_list; do
    old=$(cat "$f" 2>/dev/null) || continue
    if echo "$keep" > "$f" 2>/dev/null; then irq_restore+=("$f=$old"); pinned=$((pinned + 1)); fi
  done
  echo "interrupts: $pinned moved to CPUs $keep (of $others)"
fi

zone=web.corp.internal
cat > "$work/queries" <<Q
api.$zone A
api-1.$zone A
v6.$zone AAAA
_http._tcp.api.$zone SRV
nope.$zone A
Q
sed 's/^nope.* A$/& NXDOMAIN/' "$work/queries" > "$work/tcp-queries"  # with the rcode expected

# The pushed state, in the protocol's JSON form; the large one grows the pool api.
state_json() {  # members of the pool api -> JSON
  awk -v n="$1" 'BEGIN {
    printf "{\"project\":\"web\",\"revision\":\"1\",\"suffix\":\"corp.internal\",\"pools\":["
    printf "{\"pool\":\"api\",\"endpoints\":[{\"name\":\"http\",\"protocol\":\"tcp\",\"port\":8080}],\"members\":["
    for (i = 1; i <= n; i++) {
      if (i <= 3) addr = "10.0.0." i; else addr = sprintf("10.%d.%d.%d", 1 + int(i / 65536), int(i / 256) % 256, i % 256)
      printf "%s{\"slot\":\"%d\",\"address\":\"%s\",\"healthyEndpoints\":[\"http\"],\"online\":true}", (i > 1 ? "," : ""), i, addr
    }
    printf "]},{\"pool\":\"v6\",\"members\":[{\"slot\":\"1\",\"address\":\"fd00::1\",\"online\":true}]}]}"
  }'
}
state_json 3 > "$work/state-3.json"
state_json 100000 > "$work/state-100k.json"

wait_for() {  # file pattern -> waits up to 20 s for the pattern in the file
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1:" >&2
  tail -5 "$1" >&2
  return 1
}

declare -A port agent_pid server_pid
# One agent with a test server of its own: binary, name, state file, extra test server options.
start_agent_binary() {
  local bin=$1 name=$2 state=$3
  shift 3
  taskset -c "$aux_cpus" "$dir/tests/qel-test-server" --quiet --resolver-state "$state" "$@" \
    > "$work/$name-server.log" &
  pids+=($!)
  wait_for "$work/$name-server.log" listening
  local url
  url=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$work/$name-server.log")
  mkdir -p "$work/$name-home"
  HOME="$work/$name-home" "${rt[@]}" taskset -c "$server_cpus" "$bin" --server "$url" --token bench \
    --data-dir "$work/$name-data" --dns-bind 127.0.0.1:0 --no-os-dns --no-pool-loopback \
    --log-no-color 2> "$work/$name.log" &
  pids+=($!)
  agent_pid[$name]=$!
  server_pid[$name]=$!
  wait_for "$work/$name.log" "internal DNS resolver listening"
  port[$name]=$(sed -n 's/.*internal DNS resolver listening.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.log" | head -1)
  # Ready once the pushed state answers.
  for _ in $(seq 200); do
    [ -n "$(dig @127.0.0.1 -p "${port[$name]}" +short +tries=1 +time=1 "api-1.$zone" A)" ] && return 0
    sleep 0.1
  done
  echo "$name never answered from its pushed state" >&2
  return 1
}
start_agent() { start_agent_binary "$agent_bin" "$@"; }

free_port() { python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"; }

start_dnsmasq() {
  local p
  for _ in $(seq 10); do
    p=$(free_port)
    "${rt[@]}" taskset -c "$server_cpus" dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --no-negcache \
      --listen-address=127.0.0.1 --bind-interfaces --port="$p" --user=root --pid-file= \
      --local=/$zone/ \
      --host-record=api.$zone,10.0.0.1 --host-record=api.$zone,10.0.0.2 --host-record=api.$zone,10.0.0.3 \
      --host-record=api-1.$zone,10.0.0.1 --host-record=api-2.$zone,10.0.0.2 --host-record=api-3.$zone,10.0.0.3 \
      --host-record=v6.$zone,fd00::1 \
      --srv-host=_http._tcp.api.$zone,api-1.$zone,8080,0,1 \
      --srv-host=_http._tcp.api.$zone,api-2.$zone,8080,10,1 \
      --srv-host=_http._tcp.api.$zone,api-3.$zone,8080,10,1 2>/dev/null &
    local pid=$!
    sleep 0.5
    if kill -0 "$pid" 2>/dev/null; then pids+=("$pid"); port[dnsmasq]=$p; server_pid[dnsmasq]=$pid; return 0; fi
  done
  return 1
}

unbound_bin="${QEL_BENCH_UNBOUND:-$(command -v unbound || true)}"
start_unbound() {
  local p
  for _ in $(seq 10); do
    p=$(free_port)
    cat > "$work/unbound.conf" <<U
server:
  interface: 127.0.0.1
  port: $p
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  num-threads: 1
  incoming-num-tcp: 128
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
    "${rt[@]}" taskset -c "$server_cpus" "$unbound_bin" -d -c "$work/unbound.conf" 2>/dev/null &
    local pid=$!
    sleep 0.5
    if kill -0 "$pid" 2>/dev/null; then pids+=("$pid"); port[unbound]=$p; server_pid[unbound]=$pid; return 0; fi
  done
  return 1
}

start_minimal() {
  "${rt[@]}" taskset -c "$server_cpus" "$dir/bench/dns_min_responder" > "$work/minimal.port" &
  pids+=($!)
  server_pid[minimal]=$!
  wait_for "$work/minimal.port" "[0-9]"
  port[minimal]=$(cat "$work/minimal.port")
}

echo "machine: $(nproc) CPUs; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
start_agent agent "$work/state-3.json"
start_agent agent+push "$work/state-3.json" --push-every 100
start_agent agent-100k "$work/state-100k.json"
start_dnsmasq
servers=(agent agent+push agent-100k dnsmasq)
if [ -n "${QEL_BENCH_BASELINE:-}" ]; then
  start_agent_binary "$QEL_BENCH_BASELINE" baseline "$work/state-3.json"
  servers+=(baseline)
fi
if [ -n "$unbound_bin" ] && start_unbound; then servers+=(unbound); else echo "unbound: not found, left out"; fi
start_minimal
servers+=(minimal)

for s in "${servers[@]}"; do  # every one answers the mix
  [ "$s" = minimal ] && continue
  for q in "api.$zone A" "_http._tcp.api.$zone SRV" "nope.$zone A"; do
    dig @127.0.0.1 -p "${port[$s]}" +short +tries=1 +time=2 $q > /dev/null
  done
done
echo "server CPUs $server_cpus, dnsperf on $load_cpus ($load_threads threads), test servers on $aux_cpus;" \
  "$rounds rounds of $seconds s per measurement${QEL_BENCH_RT:+; servers and dnsperf real-time (FIFO $QEL_BENCH_RT)}"

dnsperf_qps() {  # port, transport options... -> queries per second (0 when dnsperf failed)
  local p=$1
  shift
  { "${rt[@]}" taskset -c "$load_cpus" dnsperf -s 127.0.0.1 -p "$p" -d "$work/queries" -l "$seconds" "$@" 2>&1 || true; } |
    awk '/Queries per second/ {q = $4} END {print q + 0}'
}
warm_up() {
  local p=$1
  shift
  "${rt[@]}" taskset -c "$load_cpus" dnsperf -s 127.0.0.1 -p "$p" -d "$work/queries" -l 1 "$@" > /dev/null 2>&1 || true
}
# System calls and context switches of the server's process (all its threads) while dnsperf runs,
# when perf can count them.
count_calls=
if command -v perf > /dev/null && perf stat -e raw_syscalls:sys_enter,context-switches true > /dev/null 2>&1; then
  count_calls=1
fi
latency() {  # server -> "p50 p90 p99" in microseconds at the fixed rate, then system calls and
             # context switches per answered query ("- -" when not counted)
  local s=$1 out="$work/latency-$1"
  local run=("${rt[@]}" taskset -c "$load_cpus" dnsperf -s 127.0.0.1 -p "${port[$s]}" -d "$work/queries"
             -l "$seconds" -Q "$rate" -v)
  if [ -n "$count_calls" ] && [ -n "${server_pid[$s]:-}" ]; then
    perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "${server_pid[$s]}" -o "$out.stat" -- \
      "${run[@]}" > "$out" 2>/dev/null || true
  else
    "${run[@]}" > "$out" 2>/dev/null || true
  fi
  awk '/^> / {print $NF * 1e6}' "$out" | sort -n |
    awk '{v[NR]=$1} END {printf "%.0f %.0f %.0f", v[int(NR*0.5)], v[int(NR*0.9)], v[int(NR*0.99)]}'
  local answered
  answered=$(awk '/Queries completed/ {print $3}' "$out")
  if [ -f "$out.stat" ] && [ "${answered:-0}" -gt 0 ]; then
    awk -F, -v n="$answered" '/raw_syscalls:sys_enter/ {c = $1} /context-switches/ {w = $1}
      END {printf " %.2f %.2f", c / n, w / n}' "$out.stat"
    rm -f "$out.stat"
  else
    printf " - -"
  fi
}

tcp_load() {  # port, dns_tcp_load options... -> its output line (qps 0 when it failed to run)
  local p=$1
  shift
  { "${rt[@]}" taskset -c "$load_cpus" "$dir/bench/dns_tcp_load" --port "$p" --queries "$work/tcp-queries" "$@" \
      2>> "$work/tcp-load.err" || true; } | grep '^qps' || echo "qps 0"
}
tcp_fields() {  # dns_tcp_load line -> "qps,connections/s,p50,p90,p99"
  awk '{printf "%s,%s,%s,%s,%s", $2, $4, $6, $8, $10}'
}

declare -A results  # "<section>|<server>" -> values, one per round
rotated() {  # round, names... -> the names starting at the round's position
  local r=$1
  shift
  local a=("$@") n=$#
  for i in $(seq 0 $((n - 1))); do echo "${a[$(((i + r) % n))]}"; done
}
udp=(-c 8 -T "$load_threads" -q 500)
tcp_many=(--threads "$load_threads" --clients 64 --per-connection 4 --window 1)
tcp_pipe=(--threads 1 --clients 1 --per-connection 0 --window 64)
tcp_servers=()  # the large state's SRV answer does not fit a TCP message: TC set, another load
for s in "${servers[@]}"; do case $s in minimal|agent-100k) ;; *) tcp_servers+=("$s");; esac; done
for s in "${tcp_servers[@]}"; do  # every answer of a short run in each mode, checked
  for mode in many pipe; do
    : > "$work/tcp-load.err"
    if [ $mode = many ]; then opts=("${tcp_many[@]}"); else opts=("${tcp_pipe[@]}"); fi
    line=$(tcp_load "${port[$s]}" --seconds 1 "${opts[@]}")
    problem=$(head -1 "$work/tcp-load.err")
    echo "TCP check, $s, $mode: $(echo "$line" | awk '{print $12, "answers checked,", $14, "bad,", $16, "timed out,", $18, "failed connections"}')${problem:+; $problem}"
  done
done
latency_servers=()
for s in "${servers[@]}"; do case $s in agent|dnsmasq|unbound|minimal|baseline) latency_servers+=("$s");; esac; done

for r in $(seq "$rounds"); do
  for s in $(rotated "$r" "${servers[@]}"); do
    warm_up "${port[$s]}" "${udp[@]}"
    results["udp|$s"]+=" $(dnsperf_qps "${port[$s]}" "${udp[@]}")"
  done
  for s in $(rotated "$r" "${latency_servers[@]}"); do
    results["lat|$s"]+=" $(latency "$s" | tr ' ' ',')"
  done
  for s in $(rotated "$r" "${tcp_servers[@]}"); do
    tcp_load "${port[$s]}" --seconds 1 "${tcp_many[@]}" > /dev/null
    results["tcpmany|$s"]+=" $(tcp_load "${port[$s]}" --seconds "$seconds" "${tcp_many[@]}" | tcp_fields)"
    tcp_load "${port[$s]}" --seconds 1 "${tcp_pipe[@]}" > /dev/null
    results["tcppipe|$s"]+=" $(tcp_load "${port[$s]}" --seconds "$seconds" "${tcp_pipe[@]}" | tcp_fields)"
  done
  line="round $r (load average $(cut -d' ' -f1-3 /proc/loadavg)), UDP qps:"
  for s in "${servers[@]}"; do line+=" $s $(echo ${results["udp|$s"]} | awk '{print $NF}')"; done
  echo "$line"
done

per_round_ratios() {  # section, server a, server b -> "median (min-max)" of a/b per round
  local a=(${results["$1|$2"]}) b=(${results["$1|$3"]}) out=()
  for i in "${!a[@]}"; do out+=("$(ratio "${a[$i]}" "${b[$i]}")"); done
  read -r m lo hi <<< "$(stats "${out[@]}")"
  echo "$m ($lo-$hi)"
}
table() {  # section, title, servers...
  local section=$1 title=$2
  shift 2
  echo "$title"
  printf "  %-11s %9s %9s %9s   %s\n" server median lowest highest "per round"
  for s in "$@"; do
    read -r m lo hi <<< "$(stats ${results["$section|$s"]})"
    printf "  %-11s %9.0f %9.0f %9.0f  %s\n" "$s" "$m" "$lo" "$hi" "${results["$section|$s"]}"
  done
}

echo
table udp "UDP queries per second (dnsperf ${udp[*]})" "${servers[@]}"
a=$(median ${results["udp|agent"]})
echo "  ratios of medians (and per round):"
for peer in unbound dnsmasq minimal baseline; do
  [ -n "${results["udp|$peer"]:-}" ] || continue
  goal=$(case $peer in unbound) echo ", goal >= 1.5";; dnsmasq) echo ", goal >= 2";; minimal) echo ", goal >= 0.5";; esac)
  echo "    agent/$peer $(ratio "$a" "$(median ${results["udp|$peer"]})") (per round $(per_round_ratios udp agent "$peer"))$goal"
done
echo "    agent+push/agent $(ratio "$(median ${results["udp|agent+push"]})" "$a") (per round $(per_round_ratios udp agent+push agent)), goal >= 0.90"
echo "    cost of agent-100k: agent/agent-100k $(ratio "$a" "$(median ${results["udp|agent-100k"]})") (per round $(per_round_ratios udp agent agent-100k)), goal <= 2"

echo
echo "UDP latency at $rate queries per second, microseconds: median of the rounds (lowest-highest)"
printf "  %-11s %17s %17s %17s\n" server p50 p90 p99
declare -A lat
for s in "${latency_servers[@]}"; do
  line=$(printf "  %-11s" "$s")
  for i in 1 2 3; do
    vals=()
    for v in ${results["lat|$s"]}; do vals+=("$(echo "$v" | cut -d, -f$i)"); done
    read -r m lo hi <<< "$(stats "${vals[@]}")"
    lat["$s|$i"]=$m
    line+=$(printf " %17s" "$m ($lo-$hi)")
  done
  echo "$line"
done
for i in 1 2 3; do
  best=
  for peer in unbound dnsmasq; do
    v=${lat["$peer|$i"]:-}
    [ -n "$v" ] && { [ -z "$best" ] || [ "$v" -lt "$best" ]; } && best=$v
  done
  name=$(case $i in 1) echo p50;; 2) echo p90;; 3) echo p99;; esac)
  [ -n "$best" ] && echo "    $name: agent ${lat["agent|$i"]} against the better peer's $best (ratio $(ratio "${lat["agent|$i"]}" "$best"), goal <= 1)"
done
if [ -n "$count_calls" ]; then
  echo "  per answered query at that rate, the server's process (all threads, perf stat): median of the rounds"
  printf "  %-11s %13s %17s\n" server "system calls" "context switches"
  for s in "${latency_servers[@]}"; do
    line=$(printf "  %-11s" "$s")
    for i in 4 5; do
      vals=()
      for v in ${results["lat|$s"]}; do vals+=("$(echo "$v" | cut -d, -f$i)"); done
      if [ "${vals[0]}" = - ]; then m=-; else read -r m lo hi <<< "$(stats "${vals[@]}")"; fi
      line+=$(printf " %$((i == 4 ? 13 : 17))s" "$m")
    done
    echo "$line"
  done
fi

echo
tcp_table() {  # section, title: qps with its spread, then medians of connections/s and latency
  local section=$1
  echo "$2"
  printf "  %-11s %9s %9s %9s %9s %7s %7s %7s\n" server "qps med" lowest highest "conn/s" p50us p90us p99us
  for s in "${tcp_servers[@]}"; do
    local cols=()
    for i in 1 2 3 4 5; do
      local vals=()
      for v in ${results["$section|$s"]}; do vals+=("$(echo "$v" | cut -d, -f$i)"); done
      cols+=("$(stats "${vals[@]}")")
    done
    read -r m lo hi <<< "${cols[0]}"
    printf "  %-11s %9.0f %9.0f %9.0f %9.0f %7s %7s %7s\n" "$s" "$m" "$lo" "$hi" "${cols[1]%% *}" \
      "${cols[2]%% *}" "${cols[3]%% *}" "${cols[4]%% *}"
  done
  local a=()
  for v in ${results["$section|agent"]}; do a+=("${v%%,*}"); done
  for peer in unbound dnsmasq baseline; do
    [ -n "${results["$section|$peer"]:-}" ] || continue
    local b=() out=()
    for v in ${results["$section|$peer"]}; do b+=("${v%%,*}"); done
    for i in "${!a[@]}"; do out+=("$(ratio "${a[$i]}" "${b[$i]}")"); done
    read -r m lo hi <<< "$(stats "${out[@]}")"
    echo "    agent/$peer $(ratio "$(median "${a[@]}")" "$(median "${b[@]}")") (per round $m ($lo-$hi))"
  done
}
tcp_table tcpmany "TCP, 64 clients, 4 queries per connection one after the other (dns_tcp_load ${tcp_many[*]})"
tcp_table tcppipe "TCP, one client with 64 queries outstanding on one connection (dns_tcp_load ${tcp_pipe[*]})"
if [ -n "${QEL_BENCH_PERF:-}" ] && command -v perf > /dev/null; then
  profile() {  # server, what, load command... -> the server's top entries under that load
    local s=$1 what=$2
    shift 2
    perf record -q -F 1999 -p "${agent_pid[$s]}" -o "$work/$s.perf" -- sleep "$seconds" > /dev/null 2>&1 &
    local recorder=$!
    "$@" > /dev/null
    wait "$recorder" || true
    echo
    echo "profile of $s under $what (perf, share of its samples, by library, then by symbol)"
    perf report -i "$work/$s.perf" --stdio --no-children --sort dso --percent-limit 1 2> /dev/null |
      grep -v '^#' | grep -v '^$' | sed 's/  */ /g' | tr '\n' ';'
    echo
    perf report -i "$work/$s.perf" --stdio --no-children --sort dso,symbol --percent-limit 1 2> /dev/null |
      grep -v '^#' | grep -v '^$' | sed 's/ *-* *-* *$//; s/  */ /g' | head -25
  }
  for s in agent baseline; do
    [ -n "${agent_pid[$s]:-}" ] || continue
    profile "$s" "the UDP load" dnsperf_qps "${port[$s]}" "${udp[@]}"
    profile "$s" "the TCP load of many clients" tcp_load "${port[$s]}" --seconds "$seconds" "${tcp_many[@]}"
  done
fi

echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
