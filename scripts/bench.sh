#!/usr/bin/env bash
# Benchmarks, in a Release build of their own (build/bench):
#  1. kovrin-bench: the plug-in on the stand-in framework (Google Benchmark);
#  2. end to end: kovrin-gw polling kovrin-sim over a pseudo-terminal against
#     bare-libmodbus issuing the same six reads, unpaced at 115200 baud and
#     paced by the simulator at 9600, 19200, 38400 and 115200 baud;
#  3. the store: bytes written and kept on disk per record (kovrin-store-bench)
#     and the page's week, day and hour of history (kovrin-http-bench), a
#     meter's records by sequence number (kovrin-seq-bench), a simulated year
#     in the history's tiers (kovrin-tier-year-bench);
#  4. `kovrin-gw history` of a week against sqlite3 -csv (scripts/bench_history.sh),
#     and a site (scripts/site_bench.py): bytes written per record and the
#     resident set of one runner with 1 and 8 meters on a line and an uplink;
#  5. late replies (scripts/late_bench.py): the late-reply matrix (1 and 4
#     meters; 1, 5 and 20 % of replies late by 1.5, 2, 3 and 6 time-outs;
#     wrong records against the simulator's snapshots) and record -> broker
#     latency at the defaults with 1 and 8 meters;
#  6. the fleet: 20 runners x 4 lines x 8 meters at 1 s through a Mosquitto of
#     its own (scripts/fleet.sh; --fleet-seconds S, 30 by default);
#  7. the WAN: 8 meters at 1 s, uplinks of JSON records and of batches side by
#     side, the bytes and messages on the wire per record (scripts/wan.py;
#     --wan-minutes M, 10 by default; --quick: 2);
#  8. the central ingest: a burst of 500,000 stored records through a broker
#     into two kovrin-ingest processes and PostgreSQL (scripts/bench_ingest.sh);
#  9. instructions per meter-cycle of a whole runner under valgrind, split by
#     thread and object, and under qemu-mipsel when build/mipsel holds a cross
#     build (./run build --target mipsel): scripts/bench_insns.py.
# Figures go to the terminal as tables and to build/bench/results.json.
#   scripts/bench.sh [builddir] [--micro-only | --e2e-only | --fleet-only | --wan-only |
#                    --ingest-only | --instructions-only] [--no-fleet] [--no-wan]
#                    [--no-instructions] [--fleet-seconds S] [--wan-minutes M] [--quick]
#                    [--benchmark_... options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] && [ "${1#--}" = "$1" ] && shift  # the native build dir: not used
dir=$root/build/bench
micro=1
e2e=1
fleet=1
ingest=1
fleet_seconds=30
wan=1
wan_minutes=10
insns=1
bench_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    --micro-only) e2e= fleet= wan= ingest= insns= ;;
    --e2e-only) micro= fleet= wan= ingest= insns= ;;
    --fleet-only) micro= e2e= wan= ingest= insns= ;;
    --wan-only) micro= e2e= fleet= ingest= insns= ;;
    --ingest-only) micro= e2e= fleet= wan= insns= ;;
    --instructions-only) micro= e2e= fleet= wan= ingest= ;;
    --no-fleet) fleet= ;;
    --no-wan) wan= ;;
    --no-instructions) insns= ;;
    --wan-minutes) wan_minutes=${2:?--wan-minutes needs a number}; shift ;;
    --wan-minutes=*) wan_minutes=${1#*=} ;;
    --quick) wan_minutes=2 ;;
    --fleet-seconds) fleet_seconds=${2:?--fleet-seconds needs a number}; shift ;;
    --fleet-seconds=*) fleet_seconds=${1#*=} ;;
    *) bench_args+=("$1") ;;
  esac
  shift
done

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRIN_TESTS=OFF >/dev/null
cmake --build "$dir" -j "${KOVRIN_JOBS:-4}" >/dev/null

# The machine's cores, and apart from them the ones this run may use (a run
# under taskset or a cgroup's cpuset is pinned to fewer).
model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
cores=$(nproc --all)
usable=$(nproc)
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
pinning="not pinned"
[ "$usable" -lt "$cores" ] && pinning="pinned to $usable (CPUs $allowed)"
echo "== machine: $model, $cores cores, $(uname -sr); this run: $pinning"

json_machine=$(printf '{"cpu":"%s","cores":%s,"usable_cores":%s,"cpus_allowed":"%s","kernel":"%s"}' \
  "$model" "$cores" "$usable" "$allowed" "$(uname -sr)")
json_micro=null
json_store=null
json_e2e=null
json_fleet=null
json_wan=null
json_history=null
json_site=null
json_late=null
json_ingest=null
json_insns=null

if [ -n "$micro" ]; then
  if [ ! -x "$dir/kovrin-bench" ]; then
    echo "kovrin-bench not built (Google Benchmark missing?)" >&2
    exit 1
  fi
  echo "== plug-in benchmarks: medians of 3 runs (allocs: heap allocations per iteration)"
  "$dir/kovrin-bench" --benchmark_out="$dir/micro.json" --benchmark_out_format=json \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    "${bench_args[@]}" 2>/dev/null | grep -v -e '_mean ' -e '_stddev ' -e '_cv '
  json_micro=$(cat "$dir/micro.json")
  if [ -x "$dir/kovrin-runner-bench" ]; then
    echo "== runner memory over 100k cycles, an alarm toggling every cycle"
    # The plug-in's own line after every cycle is no figure.
    "$dir/kovrin-runner-bench" 2>/dev/null | { grep -v '^rvSize is ' || true; }
  fi
fi

if [ -n "$micro" ] && [ -x "$dir/kovrin-store-bench" ] && [ -x "$dir/kovrin-http-bench" ]; then
  echo "== the store: bytes per record (8 meters, one record a second each, an hour after an hour)"
  "$dir/kovrin-store-bench" --benchmark_out="$dir/store.json" --benchmark_out_format=json \
    2>/dev/null
  echo "== the page's history answer: a week, a day and an hour of one-second records (stored values)"
  "$dir/kovrin-http-bench" --benchmark_filter='Stored|EveryRecord' \
    --benchmark_out="$dir/query.json" \
    --benchmark_out_format=json 2>/dev/null
  json_store=$(printf '{"store":%s,\n"query":%s}' "$(cat "$dir/store.json")" \
    "$(cat "$dir/query.json")")
fi

if [ -n "$micro" ] && [ -x "$dir/kovrin-seq-bench" ]; then
  echo "== a meter's 1000 records by seq in a day of 8 meters: bisected, indexed, whole table"
  "$dir/kovrin-seq-bench" 2>/dev/null
fi

if [ -n "$micro" ] && [ -x "$dir/kovrin-tier-year-bench" ]; then
  echo "== the history's tiers: a simulated year of 8 meters at 1 s (several minutes)"
  "$dir/kovrin-tier-year-bench"
fi

if [ -n "$e2e" ]; then
  if [ -x "$dir/kovrin-gw" ] && [ -x "$dir/kovrin-sim" ]; then
    "$root/scripts/bench_e2e.sh" "$dir" "$dir/e2e.json"
    json_e2e=$(cat "$dir/e2e.json")
  else
    echo "== end to end: skipped (kovrin-gw or kovrin-sim not built)"
  fi
fi

if [ -n "$e2e" ]; then
  if [ -x "$dir/kovrin-week-db" ] && command -v sqlite3 >/dev/null; then
    "$root/scripts/bench_history.sh" "$dir" "$dir/history.json"
    json_history=$(cat "$dir/history.json")
  else
    echo "== history of a week: skipped (kovrin-week-db not built or sqlite3 not installed)"
  fi
  if command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ]; then
    echo "== a site: one line at 1 s with its history and an mqtt:// uplink, 120 s measured"
    python3 "$root/scripts/site_bench.py" "$dir" --meters 1 8 --seconds 120 \
      --json "$dir/site.json"
    json_site=$(cat "$dir/site.json")
  else
    echo "== a site: skipped (mosquitto not installed)"
  fi
  if command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ]; then
    echo "== late replies: the matrix (15 s a cell, 45 s at 20 %), then latency at the defaults"
    python3 "$root/scripts/late_bench.py" "$dir" --json "$dir/late.json"
    json_late=$(cat "$dir/late.json")
  else
    echo "== late replies: skipped (mosquitto not installed)"
  fi
fi

if [ -n "$fleet" ]; then
  if command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ]; then
    echo "== fleet: 20 runners x 4 lines x 8 meters, 1 s interval, ${fleet_seconds} s measured," \
      "30 s broker outage"
    python3 "$root/scripts/fleet.py" "$dir" --seconds "$fleet_seconds" --json "$dir/fleet.json"
    json_fleet=$(cat "$dir/fleet.json")
  else
    echo "== fleet: skipped (mosquitto not installed)"
  fi
fi

if [ -n "$ingest" ]; then
  if [ -x "$dir/kovrin-ingest" ] && [ -x "$dir/kovrin-ingest-load" ] &&
    [ -x /usr/lib/postgresql/15/bin/initdb ]; then
    echo "== central ingest: 500,000 stored records through one broker, two ingest processes," \
      "PostgreSQL 15 (fsync on)"
    "$root/scripts/bench_ingest.sh" "$dir" "$dir/ingest.json"
    json_ingest=$(cat "$dir/ingest.json")
  else
    echo "== central ingest: skipped (kovrin-ingest or PostgreSQL 15 missing)"
  fi
fi

if [ -n "$wan" ]; then
  if command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ]; then
    echo "== WAN: 8 meters at 1 s, ${wan_minutes} min, each uplink to a broker of its own" \
      "through a counting relay"
    python3 "$root/scripts/wan.py" "$dir" --minutes "$wan_minutes" --json "$dir/wan.json"
    json_wan=$(cat "$dir/wan.json")
  else
    echo "== WAN: skipped (mosquitto not installed)"
  fi
fi

if [ -n "$insns" ]; then
  if ! command -v valgrind >/dev/null; then
    echo "== instructions: skipped (valgrind not installed)"
  elif command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ]; then
    mipsel=()
    if [ -x "$root/build/mipsel/kovrin-gw" ] && [ -x "$root/build/mipsel/target-exec" ]; then
      mipsel=(--mipsel "$root/build/mipsel")
    fi
    echo "== instructions per meter-cycle: kovrin-gw run over Modbus TCP at 1 s, callgrind," \
      "slope between 10 and 30 cycles${mipsel:+; qemu-mipsel between 5 and 15}"
    python3 "$root/scripts/bench_insns.py" "$dir" "${mipsel[@]}" --json "$dir/insns.json"
    [ ${#mipsel[@]} -gt 0 ] ||
      echo "   (no count under qemu-mipsel: ./run build --target mipsel makes build/mipsel)"
    json_insns=$(cat "$dir/insns.json")
  else
    echo "== instructions: skipped (mosquitto not installed)"
  fi
fi

printf '{"machine":%s,\n"micro":%s,\n"store":%s,\n"e2e":%s,\n"history":%s,\n"site":%s,\n"late":%s,\n"fleet":%s,\n"wan":%s,\n"ingest":%s,\n"instructions":%s}\n' \
  "$json_machine" "$json_micro" "$json_store" "$json_e2e" "$json_history" "$json_site" \
  "$json_late" "$json_fleet" "$json_wan" "$json_ingest" "$json_insns" >"$dir/results.json"
echo "== figures written to ${dir#"$root"/}/results.json"
