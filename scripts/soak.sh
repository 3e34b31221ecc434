#!/usr/bin/env bash
# Soak run: kovrin-gw against a bus of meters simulated by kovrin-sim, one of
# them injecting every fault kind.
#   scripts/soak.sh <build-dir> [--cycles N] [--slaves N] [--faulty N] [--rate R]
#                   [--seed N] [--no-history] [--timeout-ms MS] [--warmup N]
#                   (scripts/soak.py --help)
# Defaults: 100000 cycles of each of 4 meters (slaves 1-4), meter 4 failing 12% of
# its requests (1.5% for each of the eight kinds), a history database. Prints the figures; fails on a
# bad record or report, a crash, a stall, uncounted errors or resident memory
# that grows after warm-up.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: soak.sh <build-dir> [--cycles N] [--rate R] [--seed N]}
shift
for program in kovrin-gw kovrin-sim kovrin.so; do
  if [ ! -e "$build/$program" ]; then
    echo "soak: $build/$program is not built" >&2
    exit 1
  fi
done
exec python3 scripts/soak.py --gw "$build/kovrin-gw" --sim "$build/kovrin-sim" \
  --plugin "$(cd "$build" && pwd)/kovrin.so" --workdir "$build/soak" "$@"
