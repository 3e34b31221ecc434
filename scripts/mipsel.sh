#!/usr/bin/env bash
# The MIPS gateway build (scripts/cross.sh mipsel):
#   scripts/mipsel.sh build | test [ctest args] | programs | sysroot
exec "$(dirname "$0")/cross.sh" mipsel "$@"
