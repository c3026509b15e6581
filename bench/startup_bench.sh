#!/usr/bin/env bash
# Times the start-up of the big stand-in host (game-sized .symtab) without and with the loader
# preloaded, in a throw-away game folder whose main script quits at once. Builds nothing.
# usage: bench/startup_bench.sh [build-dir (default build/)] [runs (default 20)]
# MOX_BENCH_NO_HYPERFINE=1 uses the plain timing loop even where hyperfine is installed.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
[ -d "${1:-$root/build}" ] || { echo "startup_bench: no build folder ${1:-$root/build}" >&2; exit 1; }
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-20}
host=$build/testhost/big/vorlund_release
loader=$build/platforms/linux/libmox.so

for file in "$host" "$loader"; do
  [ -f "$file" ] || { echo "startup_bench: $file is missing; build $build first" >&2; exit 1; }
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "startup_bench: runs must be a positive number" >&2; exit 2; }

game=$(mktemp -d)
trap 'rm -rf "$game"' EXIT
mkdir -p "$game/engine"
echo 'Engine.quit(0)' >"$game/engine/main.lua"
cd "$game"

symtab_entries() {
  # Size and entry size of .symtab are the two fields after its offset.
  readelf -SW "$1" | sed -n 's/.* \.symtab *SYMTAB *[0-9a-f]* [0-9a-f]* \([0-9a-f]*\) \([0-9a-f]*\) .*/\1 \2/p' |
    { read -r size entsize; echo $((16#$size / 16#$entsize)); }
}

# A timing of a loader that never woke up would be a timing of nothing.
check_runs() {
  env "$host" >/dev/null 2>&1 || { echo "startup_bench: the host alone failed" >&2; exit 1; }
  env LD_PRELOAD="$loader" "$host" >/dev/null 2>&1 ||
    { echo "startup_bench: the host with the loader failed" >&2; exit 1; }
  grep -qs "installing hooks" mods/logs/*_log.txt ||
    { echo "startup_bench: the loader left no start-up log in the game folder" >&2; exit 1; }
}

# Prints "mean min" in milliseconds for each command: one line without, one with the loader.
time_with_hyperfine() {
  hyperfine --shell=none --warmup 3 --runs "$runs" --style basic --export-csv "$game/times.csv" \
    -n "without loader" "env '$host'" -n "with loader" "env LD_PRELOAD='$loader' '$host'" >&2
  awk -F, 'NR > 1 { printf "%.2f %.2f\n", $2 * 1000, $7 * 1000 }' "$game/times.csv"
}

time_runs() {
  local out=$1 start end i
  shift
  "$@" >/dev/null 2>&1  # warm-up, as hyperfine's
  for ((i = 0; i < runs; ++i)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "startup_bench: a timed run failed" >&2; exit 1; }
    end=$(date +%s%N)
    echo $((end - start)) >>"$out"
  done
  awk '{ sum += $1; if (NR == 1 || $1 < min) min = $1 } END { printf "%.2f %.2f\n", sum / NR / 1e6, min / 1e6 }' "$out"
}

time_with_loop() {
  time_runs "$game/without.txt" env "$host"
  time_runs "$game/with.txt" env LD_PRELOAD="$loader" "$host"
}

check_runs
echo "host: $host (.symtab: $(symtab_entries "$host") entries), $runs runs each"
if command -v hyperfine >/dev/null && [ "${MOX_BENCH_NO_HYPERFINE:-}" != 1 ]; then
  echo "timing with hyperfine"
  results=$(time_with_hyperfine)
else
  echo "timing with a date +%s%N loop (wall time of each run, fork and exec included)"
  results=$(time_with_loop)
fi
{ read -r without_mean without_min; read -r with_mean with_min; } <<<"$results"
awk -v wm="$without_mean" -v wn="$without_min" -v lm="$with_mean" -v ln="$with_min" 'BEGIN {
  printf "%-16s %12s %12s\n", "", "mean", "min"
  printf "%-16s %9.2f ms %9.2f ms\n", "without loader", wm, wn
  printf "%-16s %9.2f ms %9.2f ms\n", "with loader", lm, ln
  printf "%-16s %9.2f ms %9.2f ms\n", "difference", lm - wm, ln - wn
}'
