#!/usr/bin/env bash
# Fleet figure (not a test): N runners x 4 simulated lines x 8 meters against
# one local Mosquitto broker; records/s delivered, latency from stored_at to
# receipt, CPU and RSS per meter, catch-up after a broker outage.
#   scripts/fleet.sh BUILDDIR [--runners N] [--seconds S] [--outage S] [--json OUT]
set -euo pipefail
dir=${1:?usage: scripts/fleet.sh BUILDDIR [options]}
shift
exec python3 "$(dirname "$0")/fleet.py" "$dir" "$@"
