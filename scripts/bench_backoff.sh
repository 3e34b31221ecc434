#!/usr/bin/env bash
# A dead slave beside a live one on one line: the live meter's cycles in a
# fixed time, alone, beside the dead one without back-off, and with it.
#   scripts/bench_backoff.sh BUILDDIR [SECONDS]   (default 90 s per run)
set -euo pipefail
dir=$(cd "$1" && pwd)
seconds=${2:-90}
tmp=$(mktemp -d)
coproc SIM { exec "$dir/kovrin-sim" --pty; }
sim_pid=$SIM_PID
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
read -r first <&"${SIM[0]}"
pty=${first#pty: }

meter() {  # device and slave
  echo "{\"device_id\":$1,\"port\":\"$pty\",\"slave\":$1,\"timeout_ms\":100,\"appSetting\":{\"b_mode\":2}}"
}

run() {  # label, backoff_after, meters
  echo "{\"interval_ms\":100,\"backoff_after\":$2,\"meters\":[$3]}" >"$tmp/gw.json"
  "$dir/kovrin-gw" run --config "$tmp/gw.json" --json >"$tmp/out.jsonl" 2>/dev/null &
  local pid=$!
  sleep "$seconds"
  kill -TERM "$pid"
  wait "$pid" || true
  printf '%-34s %6d live cycles\n' "$1" "$(grep -c '"event":"record","device_id":1' "$tmp/out.jsonl")"
}

echo "interval 100 ms, time-out 100 ms, $seconds s per run, $(nproc --all) cores"
run "live meter alone" 3 "$(meter 1)"
run "beside a dead slave, no back-off" 0 "$(meter 1),$(meter 2)"
run "beside a dead slave, back-off" 3 "$(meter 1),$(meter 2)"
