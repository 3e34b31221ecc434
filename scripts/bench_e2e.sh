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

# Threshold mode 2 with all 28 alarm signals configured: the runner's
# heaviest cycle.
write_config() {  # baud parity
  local signals
  signals=$(grep -o '{"1[0-9]\{11\}"' "$root/alarms/signal_table.h" | tr -d '{' |
    sed 's/.*/&: {"config": 1, "threshold": 230.0}/' | paste -sd, -)
  cat >"$tmp/gw.json" <<EOF
{"interval_ms": 0,
 "meters": [{"device_id": 1, "port": "$pty", "baud": $1, "parity": "$2", "slave": 1,
             "appSetting": {"b_mode": 2}, "signals": {$signals}}]}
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

# Seconds per cycle of the three programs, the best of `rounds` slopes:
# gw_s (kovrin-gw), raw_s (bare-libmodbus), quiet_s (bare-libmodbus --silence);
# CPU seconds per cycle likewise: gw_c, raw_c, quiet_c.
measure() {  # short long rounds baud parity
  local short=$1 long=$2 rounds=$3 baud=$4 parity=$5 n=$(($2 - $1)) r s c
  gw_s= raw_s= quiet_s= gw_c= raw_c= quiet_c=
  for r in $(seq "$rounds"); do
    run_gw "$short"; s=$took c=$cpu
    run_gw "$long"; gw_s=$(min "$gw_s" "$(slope "$s" "$took" $n)")
    gw_c=$(min "$gw_c" "$(slope "$c" "$cpu" $n)")
    run_bare "$short" "$baud" "$parity"; s=$took c=$cpu
    run_bare "$long" "$baud" "$parity"; raw_s=$(min "$raw_s" "$(slope "$s" "$took" $n)")
    raw_c=$(min "$raw_c" "$(slope "$c" "$cpu" $n)")
    run_bare "$short" "$baud" "$parity" --silence; s=$took c=$cpu
    run_bare "$long" "$baud" "$parity" --silence
    quiet_s=$(min "$quiet_s" "$(slope "$s" "$took" $n)")
    quiet_c=$(min "$quiet_c" "$(slope "$c" "$cpu" $n)")
  done
}

# 1. Throughput, replies unpaced.
fast_baud=115200
start_sim --baud "$fast_baud" --parity N
write_config "$fast_baud" N
measure 20 520 2 "$fast_baud" N
stop_sim
fast_gw=$gw_s fast_raw=$raw_s fast_quiet=$quiet_s
fast_gw_cpu=$gw_c fast_raw_cpu=$raw_c fast_quiet_cpu=$quiet_c

# 2. At 9600 baud with even parity (11 bits a character), replies paced.
slow_baud=9600
start_sim --baud "$slow_baud" --parity E --pace
write_config "$slow_baud" E
measure 2 12 1 "$slow_baud" E
stop_sim
slow_gw=$gw_s slow_raw=$raw_s slow_quiet=$quiet_s
slow_gw_cpu=$gw_c slow_raw_cpu=$raw_c slow_quiet_cpu=$quiet_c

# Wire time of one cycle at 9600 baud: request frames of 8 bytes, replies of
# 5 + 2 x count bytes, 11 bits a character, 3.5 characters of silence after
# each of the 12 frames.
wire=$(printf '%s\n' "${reads[@]}" | awk -F: -v baud="$slow_baud" '
  { req += 8; rep += 5 + 2 * $2; frames += 2 }
  END {
    char = 11 / baud * 1000
    printf "%.3f %.3f %.3f %.3f %d %d", req * char, rep * char, frames * 3.5 * char,
      (req + rep + frames * 3.5) * char, req, rep
  }')
read -r wire_req wire_rep wire_gap wire_total req_bytes rep_bytes <<<"$wire"

awk -v fg="$fast_gw" -v fr="$fast_raw" -v fq="$fast_quiet" \
  -v sg="$slow_gw" -v sr="$slow_raw" -v sq="$slow_quiet" -v fbaud="$fast_baud" \
  -v wq="$wire_req" -v wr="$wire_rep" -v wg="$wire_gap" -v wt="$wire_total" \
  -v rq="$req_bytes" -v rp="$rep_bytes" -v out="$out" \
  -v fgc="$fast_gw_cpu" -v frc="$fast_raw_cpu" -v fqc="$fast_quiet_cpu" \
  -v sgc="$slow_gw_cpu" -v src="$slow_raw_cpu" -v sqc="$slow_quiet_cpu" '
function row(name, g, r, q, scale, fmt) {
  printf "%-30s " fmt " " fmt " " fmt " %9.3f %9.3f\n", name, g * scale, r * scale, q * scale, g / r, g / q
}
BEGIN {
  printf "== end to end over a pseudo-terminal (kovrin-sim), 6 reads a cycle\n"
  printf "   raw: bare libmodbus; quiet: bare libmodbus keeping 3.5 characters of silence\n"
  printf "   before each request, as kovrin-gw does; ratios: cycles/s of kovrin-gw over the other\n"
  printf "%-30s %10s %10s %10s %9s %9s\n", "", "kovrin-gw", "raw", "quiet", "gw/raw", "gw/quiet"
  row("cycles/s, " fbaud " baud", 1 / fg, 1 / fr, 1 / fq, 1, "%10.1f")
  printf "%-30s %10.2f %10.2f %10.2f\n", "ms/cycle, " fbaud " baud", fg * 1000, fr * 1000, fq * 1000
  printf "%-30s %10.3f %10.3f %10.3f\n", "CPU ms/cycle, " fbaud " baud", fgc * 1000, frc * 1000, fqc * 1000
  printf "%-30s %10.2f %10.2f %10.2f %9.3f %9.3f\n", "ms/cycle, 9600 8E1 paced", sg * 1000, sr * 1000, sq * 1000, sr / sg, sq / sg
  printf "%-30s %10.3f %10.3f %10.3f\n", "CPU ms/cycle, 9600 8E1 paced", sgc * 1000, src * 1000, sqc * 1000
  printf "wire time of a cycle at 9600 baud, 11 bits a character: %.2f ms\n", wt
  printf "  requests %d bytes %.2f ms, replies %d bytes %.2f ms, 12 silences of 3.5 characters %.2f ms\n", rq, wq, rp, wr, wg
  printf "  measured/wire: kovrin-gw %.3f, raw %.3f, quiet %.3f\n", sg * 1000 / wt, sr * 1000 / wt, sq * 1000 / wt
  printf "{\"unpaced\":{\"baud\":%d,\"gw_cycles_per_second\":%.2f,\"raw_cycles_per_second\":%.2f,\"quiet_cycles_per_second\":%.2f,\"gw_over_raw\":%.4f,\"gw_over_quiet\":%.4f,\"gw_cpu_ms\":%.4f,\"raw_cpu_ms\":%.4f,\"quiet_cpu_ms\":%.4f},", fbaud, 1 / fg, 1 / fr, 1 / fq, fr / fg, fq / fg, fgc * 1000, frc * 1000, fqc * 1000 > out
  printf "\"paced\":{\"baud\":9600,\"parity\":\"E\",\"gw_cycle_ms\":%.3f,\"raw_cycle_ms\":%.3f,\"quiet_cycle_ms\":%.3f,\"gw_cpu_ms\":%.4f,\"raw_cpu_ms\":%.4f,\"quiet_cpu_ms\":%.4f,", sg * 1000, sr * 1000, sq * 1000, sgc * 1000, src * 1000, sqc * 1000 > out
  printf "\"wire_ms\":%.3f,\"wire_request_ms\":%.3f,\"wire_reply_ms\":%.3f,\"wire_silence_ms\":%.3f}}\n", wt, wq, wr, wg > out
}'
