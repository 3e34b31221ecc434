#!/usr/bin/env bash
# Fleet figure (not a test): N runners x 4 simulated RS-485 lines x 8 meters
# (slaves 1-8 of one kovrin-sim per line, paced at 38400 baud) against a
# Mosquitto broker of its own on a free loopback port; share delivered, latency
# from a record's cycle to a subscriber, CPU and RSS per meter, seq gaps and
# catch-up across a broker outage, each beside its target.
#   scripts/fleet.sh BUILDDIR [--runners N] [--lines N] [--meters N] [--baud N]
#                    [--seconds S] [--outage S] [--interval-ms MS] [--commit-ms MS] [--json OUT]
set -euo pipefail
dir=${1:?usage: scripts/fleet.sh BUILDDIR [options]}
shift
exec python3 "$(dirname "$0")/fleet.py" "$dir" "$@"
