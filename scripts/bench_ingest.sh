#!/usr/bin/env bash
# Ingest throughput: a burst of stored records (JSON record messages, as
# runners' uplinks send them after an outage) through one Mosquitto into
# two kovrin-ingest processes on a shared subscription and one PostgreSQL
# 15 (fsync on), all on this machine. Says records/s from the first
# message sent to the last record committed, CPU per record of the ingest
# and of PostgreSQL, bytes on disk per raw record and per meter-minute.
#   scripts/bench_ingest.sh BUILD_DIR [JSON_OUT] [--records N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:?usage: bench_ingest.sh BUILD_DIR [JSON_OUT] [--records N]}" && pwd)
json_out=${2:-}
[ "${json_out#--}" != "$json_out" ] && json_out=
records=500000
while [ $# -gt 0 ]; do
  case "$1" in
    --records) records=$2; shift ;;
  esac
  shift
done
gateways=100 meters=$(( records / 100 / 100 ))
[ "$meters" -lt 1 ] && meters=1
per_meter=100
records=$(( gateways * meters * per_meter ))

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$root/scripts/pg_cluster.sh" stop "$tmp/pg" || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$root/scripts/pg_cluster.sh" start "$tmp/pg" durable
server=$(sed -n 1p "$tmp/pg")
pgdata=$(sed -n 2p "$tmp/pg")/data
psql -q "$server" -c "CREATE DATABASE bench"
conn=${server%dbname=*}dbname=bench

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
  echo "listener $port 127.0.0.1"
  echo "allow_anonymous true"
  echo "max_inflight_messages 1000"
  echo "max_queued_messages 0"
  [ "$(id -u)" = 0 ] && echo "user root"
} >"$tmp/broker.conf"
mosquitto -c "$tmp/broker.conf" 2>"$tmp/broker.log" &
pids+=($!)

for name in a b; do
  printf '{"brokers": [{"url": "mqtt://127.0.0.1:%s"}], "postgres": "%s", "shared_group": "bench",
 "client_id": "bench-%s"}\n' "$port" "$conn" "$name" >"$tmp/ingest-$name.json"
  "$dir/kovrin-ingest" run --config "$tmp/ingest-$name.json" 2>"$tmp/ingest-$name.log" &
  pids+=($!)
done
ingests=("${pids[@]:1:2}")
for name in a b; do
  for _ in $(seq 100); do grep -q connected "$tmp/ingest-$name.log" && break; sleep 0.1; done
done

ticks=$(getconf CLK_TCK)
calc() { python3 -c "print($1)"; }
cpu_of() {  # pids... : user + system ticks
  local total=0 p f
  for p in "$@"; do
    f=$(cut -d' ' -f14,15 "/proc/$p/stat" 2>/dev/null) || continue
    total=$(( total + ${f% *} + ${f#* } ))
  done
  echo "$total"
}
postgres_pids() {
  local master
  master=$(head -1 "$pgdata/postmaster.pid")
  echo "$master"
  pgrep -P "$master" || true
}
count() { psql -qtA "$conn" -c "SELECT count(*) FROM records" 2>/dev/null || echo 0; }

ingest_cpu0=$(cpu_of "${ingests[@]}")
pg_cpu0=$(cpu_of $(postgres_pids))
t0=$(date +%s.%N)
read -r sent send_s < <("$dir/kovrin-ingest-load" "$port" "$gateways" "$meters" "$per_meter" 4)
while [ "$(count)" -lt "$records" ]; do
  sleep 0.2
  if [ "$(calc "$(date +%s.%N) - $t0 > 900")" = True ]; then
    echo "bench_ingest: only $(count) of $records records after 900 s" >&2
    exit 1
  fi
done
t1=$(date +%s.%N)
ingest_cpu1=$(cpu_of "${ingests[@]}")
pg_cpu1=$(cpu_of $(postgres_pids))

psql -q "$conn" -c "VACUUM ANALYZE" >/dev/null
read -r raw_bytes minute_bytes minute_rows < <(psql -qtA -F' ' "$conn" -c "
  SELECT (SELECT sum(pg_total_relation_size(inhrelid)) FROM pg_inherits
          WHERE inhparent = 'records'::regclass),
         pg_total_relation_size('minutes'), (SELECT count(*) FROM minutes)")
elapsed=$(calc "$t1 - $t0")
rate=$(calc "$records / $elapsed")
ingest_us=$(calc "($ingest_cpu1 - $ingest_cpu0) * 1000000 / $ticks / $records")
pg_us=$(calc "($pg_cpu1 - $pg_cpu0) * 1000000 / $ticks / $records")
per_raw=$(calc "$raw_bytes / $records")
per_minute=$(calc "$minute_bytes / $minute_rows")
printf '%-44s %12s\n' "records ($gateways gateways x $meters meters x $per_meter)" "$records"
printf '%-44s %12.1f\n' "seconds the load took to send" "$send_s"
printf '%-44s %12.1f\n' "seconds until the last was committed" "$elapsed"
printf '%-44s %12.0f\n' "records/s, two ingest processes" "$rate"
printf '%-44s %12.1f\n' "ingest CPU per record (us, both processes)" "$ingest_us"
printf '%-44s %12.1f\n' "PostgreSQL CPU per record (us)" "$pg_us"
printf '%-44s %12.1f\n' "bytes on disk per raw record" "$per_raw"
printf '%-44s %12.1f\n' "bytes on disk per meter-minute row" "$per_minute"
if [ -n "$json_out" ]; then
  printf '{"records":%s,"seconds":%.3f,"records_per_s":%.0f,"ingest_cpu_us":%.2f,"postgres_cpu_us":%.2f,"bytes_per_raw_record":%.1f,"bytes_per_meter_minute":%.1f}\n' \
    "$records" "$elapsed" "$rate" "$ingest_us" "$pg_us" "$per_raw" "$per_minute" >"$json_out"
fi
