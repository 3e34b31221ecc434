#!/usr/bin/env bash
# End to end: kovrin-gw and bare-libmodbus, each polling kovrin-sim over a
# pseudo-terminal with the same six reads per cycle. Each program's time and
# CPU time (user + system) per cycle are slopes between a short and a long
# run, so start-up (loading the plug-in, opening the line) drops out. Prints a
# table; writes JSON to OUT.
#   scripts/bench_e2e.sh BUILDDIR OUT.json
set -euo pipefail
dir=$(cd "$1" && pwd)
out=$2
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && stop_sim
  rm -rf "$tmp"
}
trap cleanup EXIT

# The reads of one cycle (first register, count), as the plug-in issues them.
reads=(2:4 4096:13 4109:16 4125:1 4131:1 8192:16)

start_sim() {  # kovrin-sim options...; sets sim_pid and pty
  rm -f "$tmp/sim.in" "$tmp/sim.out"
  mkfifo "$tmp/sim.in"
  "$dir/kovrin-sim" --pty "$@" <"$tmp/sim.in" >"$tmp/sim.out" 2>/dev/null &
  sim_pid=$!
  exec 3>"$tmp/sim.in"
  local i
  for i in $(seq 100); do
    pty=$(sed -n 's/^pty: //p' "$tmp/sim.out" | head -1)
    [ -n "$pty" ] && return 0
    sleep 0.05
  done
  echo "kovrin-sim did not open a pseudo-terminal" >&2
  exit 1
}

stop_sim() {
  exec 3>&-  # end of its standard input
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

# Threshold mode 2 with all 28 alarm signals configured (the runner's
# heaviest cycle), or mode 1 (no alarms).
write_config() {  # baud parity mode
  local signals
  signals=$(grep -o '{"1[0-9]\{11\}"' "$root/alarms/signal_table.h" | tr -d '{' |
    sed 's/.*/&: {"config": 1, "threshold": 230.0}/' | paste -sd, -)
  cat >"$tmp/gw.json" <<EOF
{"interval_ms": 0,
 "meters": [{"device_id": 1, "port": "$pty", "baud": $1, "parity": "$2", "slave": 1,
             "appSetting": {"b_mode": ${3:-2}}, "signals": {$signals}}]}
EOF
}

now_ns() { date +%s%N; }

fail() {
  echo "$1" >&2
  [ -f "$tmp/err" ] && tail -5 "$tmp/err" >&2
  exit 1
}

# Each sets `took` to the seconds the run lasted and `cpu` to the CPU
# seconds (user + system) the program used.
TIMEFORMAT='%3U %3S'
timed() {  # what (for a failure), command...
  local what=$1 t0
  shift
  t0=$(now_ns)
  { time "$@" >/dev/null 2>"$tmp/err"; } 2>"$tmp/cpu" || fail "$what failed"
  took=$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')
  cpu=$(awk '{ printf "%.3f", $1 + $2 }' "$tmp/cpu")
}

run_gw() {  # cycles
  timed kovrin-gw timeout 300 "$dir/kovrin-gw" run --config "$tmp/gw.json" --cycles "$1"
}

run_bare() {  # cycles baud parity [--silence]
  timed bare-libmodbus timeout 300 "$dir/bare-libmodbus" --port "$pty" --baud "$2" \
    --parity "$3" --cycles "$1" ${4:-}
}

# The smaller of a (empty: none yet) and b.
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
slope() { awk -v s="$1" -v l="$2" -v n="$3" 'BEGIN { print (l - s) / n }'; }

# Seconds per cycle, the best of `rounds` slopes: gw_s (kovrin-gw, mode 2),
# gw1_s (kovrin-gw, mode 1), raw_s (bare-libmodbus), quiet_s (bare-libmodbus
# --silence); CPU seconds per cycle likewise: gw_c, gw1_c, raw_c, quiet_c.
measure() {  # short long rounds baud parity
  local short=$1 long=$2 rounds=$3 baud=$4 parity=$5 n=$(($2 - $1)) r s c
  gw_s= gw1_s= raw_s= quiet_s= gw_c= gw1_c= raw_c= quiet_c=
  for r in $(seq "$rounds"); do
    write_config "$baud" "$parity" 2
    run_gw "$short"; s=$took c=$cpu
    run_gw "$long"; gw_s=$(min "$gw_s" "$(slope "$s" "$took" $n)")
    gw_c=$(min "$gw_c" "$(slope "$c" "$cpu" $n)")
    write_config "$baud" "$parity" 1
    run_gw "$short"; s=$took c=$cpu
    run_gw "$long"; gw1_s=$(min "$gw1_s" "$(slope "$s" "$took" $n)")
    gw1_c=$(min "$gw1_c" "$(slope "$c" "$cpu" $n)")
    run_bare "$short" "$baud" "$parity"; s=$took c=$cpu
    run_bare "$long" "$baud" "$parity"; raw_s=$(min "$raw_s" "$(slope "$s" "$took" $n)")
    raw_c=$(min "$raw_c" "$(slope "$c" "$cpu" $n)")
    run_bare "$short" "$baud" "$parity" --silence; s=$took c=$cpu
    run_bare "$long" "$baud" "$parity" --silence
    quiet_s=$(min "$quiet_s" "$(slope "$s" "$took" $n)")
    quiet_c=$(min "$quiet_c" "$(slope "$c" "$cpu" $n)")
  done
}

# The framing minimum of one cycle (ms): request frames of 8 bytes, replies
# of 5 + 2 x count bytes, 10 bits a character (8N1), and the silence that
# ends each of the 12 frames (3.5 characters, 1.75 ms above 19200 baud).
wire_ms() {  # baud
  printf '%s\n' "${reads[@]}" | awk -F: -v baud="$1" '
    { bytes += 8 + 5 + 2 * $2; frames += 2 }
    END {
      char = 10 / baud * 1000
      gap = baud > 19200 ? 1.75 : 3.5 * char
      printf "%.3f", bytes * char + frames * gap
    }'
}

# 1. Throughput, replies unpaced.
fast_baud=115200
start_sim --baud "$fast_baud" --parity N
measure 20 520 2 "$fast_baud" N
stop_sim
printf '== end to end over a pseudo-terminal (kovrin-sim), 6 reads a cycle\n'
printf '   raw: bare libmodbus; quiet: bare libmodbus keeping the silence before each request\n'
printf '   as kovrin-gw does; mode 2 evaluates 28 alarm signals, mode 1 none\n'
printf '%-34s %10s %10s %10s %10s\n' "unpaced, $fast_baud 8N1" "gw mode 2" "gw mode 1" raw quiet
awk -v a="$gw_s" -v b="$gw1_s" -v c="$raw_s" -v d="$quiet_s" \
  'BEGIN { printf "%-34s %10.2f %10.2f %10.2f %10.2f\n", "ms/cycle", a*1e3, b*1e3, c*1e3, d*1e3 }'
awk -v a="$gw_c" -v b="$gw1_c" -v c="$raw_c" -v d="$quiet_c" \
  'BEGIN { printf "%-34s %10.3f %10.3f %10.3f %10.3f\n", "CPU ms/cycle", a*1e3, b*1e3, c*1e3, d*1e3 }'
json_unpaced=$(awk -v b="$fast_baud" -v a="$gw_s" -v a1="$gw1_s" -v r="$raw_s" -v q="$quiet_s" \
  -v ac="$gw_c" -v a1c="$gw1_c" -v rc="$raw_c" -v qc="$quiet_c" 'BEGIN {
  printf "{\"baud\":%d,\"gw_cycle_ms\":%.4f,\"gw_mode1_cycle_ms\":%.4f,\"raw_cycle_ms\":%.4f,\"quiet_cycle_ms\":%.4f,\"gw_cpu_ms\":%.4f,\"gw_mode1_cpu_ms\":%.4f,\"raw_cpu_ms\":%.4f,\"quiet_cpu_ms\":%.4f}",
    b, a*1e3, a1*1e3, r*1e3, q*1e3, ac*1e3, a1c*1e3, rc*1e3, qc*1e3 }')

# 2. Paced by the simulator (each byte at the line's speed), 8N1, at four
# speeds, beside the framing minimum.
printf '\n%-8s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n' "paced" "minimum" "gw m2" "gw m1" \
  "quiet" "m2/quiet" "m1/quiet" "CPU m2" "CPU m1" "CPU quiet"
printf '%-8s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n' "baud" "ms" "ms" "ms" "ms" "" "" "ms" "ms" "ms"
json_paced=
for baud in 9600 19200 38400 115200; do
  start_sim --baud "$baud" --parity N --pace
  cycles=$((baud / 800))  # about 2 s of cycles in the long run
  measure 2 $((2 + cycles)) 3 "$baud" N
  stop_sim
  wire=$(wire_ms "$baud")
  awk -v b="$baud" -v w="$wire" -v a="$gw_s" -v a1="$gw1_s" -v q="$quiet_s" \
    -v ac="$gw_c" -v a1c="$gw1_c" -v qc="$quiet_c" 'BEGIN {
    printf "%-8d %9.2f %9.2f %9.2f %9.2f %9.3f %9.3f %9.3f %9.3f %9.3f\n", b, w, a*1e3, a1*1e3,
      q*1e3, a/q, a1/q, ac*1e3, a1c*1e3, qc*1e3 }'
  json_paced+=$(awk -v b="$baud" -v w="$wire" -v a="$gw_s" -v a1="$gw1_s" -v q="$quiet_s" \
    -v ac="$gw_c" -v a1c="$gw1_c" -v qc="$quiet_c" 'BEGIN {
    printf "{\"baud\":%d,\"wire_ms\":%.3f,\"gw_cycle_ms\":%.3f,\"gw_mode1_cycle_ms\":%.3f,\"quiet_cycle_ms\":%.3f,\"gw_over_quiet\":%.4f,\"gw_mode1_over_quiet\":%.4f,\"gw_cpu_ms\":%.4f,\"gw_mode1_cpu_ms\":%.4f,\"quiet_cpu_ms\":%.4f},",
      b, w, a*1e3, a1*1e3, q*1e3, a/q, a1/q, ac*1e3, a1c*1e3, qc*1e3 }')
done
printf '{"unpaced":%s,"paced":[%s]}\n' "$json_unpaced" "${json_paced%,}" >"$out"
