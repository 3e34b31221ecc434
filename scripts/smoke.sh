#!/usr/bin/env bash
# End-to-end smoke of a build's programs, under the target's emulator when
# the build is a cross build (its target-exec): kovrin-sim on a
# pseudo-terminal, kovrin-gw polling it for a few cycles into a history and
# an MQTT uplink to a Mosquitto of the build machine, then the history read
# back. Fails on a missing record, history row or MQTT message.
#   scripts/smoke.sh BUILD_DIR [--cycles N]
set -euo pipefail
build=$(cd "${1:?usage: smoke.sh BUILD_DIR [--cycles N]}" && pwd)
shift
cycles=3
while [ $# -gt 0 ]; do
  case "$1" in
    --cycles) cycles=${2:?--cycles needs a number}; shift 2 ;;
    *) echo "smoke: unknown option $1" >&2; exit 2 ;;
  esac
done
for program in kovrin-gw kovrin-sim kovrin.so; do
  if [ ! -e "$build/$program" ]; then
    echo "smoke: $build/$program is not built" >&2
    exit 1
  fi
done
run=()
[ -x "$build/target-exec" ] && run=("$build/target-exec")

work=$(mktemp -d -t kovrin-smoke-XXXXXX)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "smoke: $*" >&2
  for log in "$work"/*.log; do echo "--- ${log##*/}" >&2; tail -n 20 "$log" >&2; done
  exit 1
}
wait_for() {  # file, pattern, seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The simulator; its first line names the pseudo-terminal.
"${run[@]}" "$build/kovrin-sim" --pty >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for "$work/sim.log" '^pty: ' 60 || fail "the simulator gave no pseudo-terminal"
pty=$(sed -n 's/^pty: //p' "$work/sim.log")

# A broker of its own on a free loopback port, and a subscriber.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/broker.conf"
mosquitto -c "$work/broker.conf" >"$work/broker.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -t smoke/ping -m up 2>/dev/null && break
  sleep 0.1
done
mosquitto_sub -h 127.0.0.1 -p "$port" -t 'kovrin/smoke/1/record' -C "$cycles" -W 120 \
  >"$work/sub.log" 2>&1 &
sub=$!
pids+=($sub)
sleep 0.5

cat >"$work/gw.json" <<JSON
{
  "gateway_id": "smoke",
  "history": "$work/history.db",
  "history_commit_ms": 100,
  "interval_ms": 100,
  "mqtt": {"url": "mqtt://127.0.0.1:$port", "discovery": false},
  "meters": [{"device_id": 1, "port": "$pty", "baud": 9600, "slave": 1, "timeout_ms": 2000,
              "appSetting": {"b_mode": 2}}]
}
JSON
"${run[@]}" "$build/kovrin-gw" run --config "$work/gw.json" --cycles "$cycles" --json \
  >"$work/events.log" 2>"$work/gw.log" || fail "kovrin-gw run failed"
records=$(grep -c '"event":"record".*"data_id":5156' "$work/events.log" || true)
[ "$records" -ge "$cycles" ] || fail "$records records of $cycles cycles"
grep -q '"event":"mqtt".*"state":"connected"' "$work/events.log" || fail "the uplink did not connect"

"${run[@]}" "$build/kovrin-gw" history --config "$work/gw.json" >"$work/history.log" 2>&1 ||
  fail "kovrin-gw history failed"
rows=$(($(wc -l <"$work/history.log") - 1))
[ "$rows" -ge "$cycles" ] || fail "$rows rows in the history after $cycles cycles"

wait "$sub" || fail "the broker passed on fewer than $cycles records"
messages=$(grep -c '"hex":"' "$work/sub.log" || true)
[ "$messages" -ge "$cycles" ] || fail "$messages records over MQTT"
echo "smoke: $records records, $rows history rows, $messages MQTT records${run:+ (under emulation)}"
