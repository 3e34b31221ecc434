#!/usr/bin/env bash
# Runs each libFuzzer harness for a time budget.
#   scripts/fuzz.sh <native-build-dir> [--seconds N] [--only NAME]
# The harnesses need clang: they get a build of their own in build/fuzz.
# The committed seeds (fuzz/corpus/NAME) are read, never written; what a run
# learns goes to build/fuzz/corpus/NAME, findings to build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
shift || true  # the native build is not used

seconds=60
only=
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --seconds=*) seconds=${1#--seconds=}; shift ;;
    --only) only=${2:?--only needs a harness name}; shift 2 ;;
    *) echo "fuzz: unknown argument $1" >&2; exit 2 ;;
  esac
done

missing=()
for p in clang-14 libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

dir=build/fuzz
harnesses=(control acquisition settings http batch)
[ -n "$only" ] && harnesses=("$only")
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DKOVRIN_FUZZ=ON \
    -DKOVRIN_SANITIZE=address,undefined -DKOVRIN_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$dir" -j "${KOVRIN_JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  --target "${harnesses[@]/#/kovrin-fuzz-}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/findings"
failed=()
for name in "${harnesses[@]}"; do
  corpus=$dir/corpus/$name
  mkdir -p "$corpus"
  opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
    -print_final_stats=1 -artifact_prefix="$dir/findings/$name-")
  [ -f "fuzz/$name.dict" ] && opts+=(-dict="fuzz/$name.dict")
  echo "== fuzz $name: ${seconds}s"
  log=$dir/findings/$name.log
  if "$dir/fuzz/kovrin-fuzz-$name" "${opts[@]}" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "   clean: ${runs:-?} runs, ${cov:-cov: ?}, corpus $(ls "$corpus" | wc -l) inputs"
  else
    echo "   FINDING (log: $log):"
    grep -E 'ERROR|runtime error|check failed|unexpected|what\(\)|SUMMARY|Test unit written' \
      "$log" | head -20 | sed 's/^/   /'
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#harnesses[@]} harnesses clean for ${seconds}s each"
