#!/usr/bin/env bash
# `kovrin-gw history` of a week of one meter's records (604800 rows, made by
# kovrin-week-db) against `sqlite3 -csv` of the same rows, both warm (the
# file read once before) and to /dev/null: the best of three runs each.
# Prints a line; writes JSON to OUT.
#   scripts/bench_history.sh BUILDDIR OUT.json
set -euo pipefail
dir=$(cd "$1" && pwd)
out=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
db=$tmp/week.db
"$dir/kovrin-week-db" "$db"

best() {  # command...: the best wall time of three runs, in seconds
  local best= t i
  for i in 1 2 3; do
    t=$( { TIMEFORMAT=%R; time "$@" >/dev/null 2>&1; } 2>&1 )
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}

sqlite3 -csv "$db" "SELECT * FROM records" >/dev/null  # warm
gw=$(best "$dir/kovrin-gw" history --db "$db")
sq=$(best sqlite3 -csv "$db" "SELECT * FROM records")
ratio=$(awk "BEGIN{printf \"%.2f\", $gw / $sq}")
echo "== history of a week (604800 rows), warm: kovrin-gw ${gw} s, sqlite3 -csv ${sq} s:" \
  "${ratio}x (target <= 1.5x)"
printf '{"rows":604800,"kovrin_gw_s":%s,"sqlite3_csv_s":%s,"ratio":%s}\n' "$gw" "$sq" \
  "$ratio" >"$out"
