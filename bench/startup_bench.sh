#!/usr/bin/env bash
# Times the stand-in host's start-up without and with the loader preloaded, in throw-away game
# folders whose main script quits at once, at two sizes:
#   small: the normal host (testhost/vorlund_release) in a folder without assets;
#   game:  the big host (game-sized .symtab) in a folder with a game-sized bundle database
#          (make_game_assets: 250,000 files, 1,000 package headers).
# Builds nothing. The host alone is the baseline, timed in the same run, turn about with it.
# usage: bench/startup_bench.sh [build-dir (default build/)] [runs (default 20)] [small|game|both]
# MOX_BENCH_LOADER=<libmox.so> times another build of the loader (an older one, say) instead.
# MOX_BENCH_NO_HYPERFINE=1 uses the plain timing loop even where hyperfine is installed.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
[ -d "${1:-$root/build}" ] || { echo "startup_bench: no build folder ${1:-$root/build}" >&2; exit 1; }
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-20}
which_sizes=${3:-both}
loader=${MOX_BENCH_LOADER:-$build/platforms/linux/libmox.so}
make_assets=$build/bench/make_game_assets

for file in "$build/testhost/vorlund_release" "$build/testhost/big/vorlund_release" "$loader" "$make_assets"; do
  [ -f "$file" ] || { echo "startup_bench: $file is missing; build $build first" >&2; exit 1; }
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "startup_bench: runs must be a positive number" >&2; exit 2; }
case $which_sizes in small | game | both) ;; *) echo "startup_bench: small, game or both" >&2; exit 2 ;; esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

symtab_entries() {
  # Size and entry size of .symtab are the two fields after its offset.
  readelf -SW "$1" | sed -n 's/.* \.symtab *SYMTAB *[0-9a-f]* [0-9a-f]* \([0-9a-f]*\) \([0-9a-f]*\) .*/\1 \2/p' |
    { read -r size entsize; echo $((16#$size / 16#$entsize)); }
}

# A timing of a loader that never woke up, or never built its index, would be a timing of nothing.
check_runs() {
  local host=$1 expect_index=$2
  env "$host" >/dev/null 2>&1 || { echo "startup_bench: the host alone failed" >&2; exit 1; }
  env LD_PRELOAD="$loader" "$host" >/dev/null 2>&1 ||
    { echo "startup_bench: the host with the loader failed" >&2; exit 1; }
  grep -qs "installing hooks" mods/logs/*_log.txt ||
    { echo "startup_bench: the loader left no start-up log in the game folder" >&2; exit 1; }
  if [ "$expect_index" = yes ]; then
    grep -qs "Finished loading DB info: 250000 files" mods/logs/*_log.txt ||
      { echo "startup_bench: the loader did not index the game's bundle database" >&2; exit 1; }
  fi
  rm -rf mods/logs
}

# Prints "mean min" in milliseconds for each command: one line without, one with the loader.
time_with_hyperfine() {
  local host=$1
  hyperfine --shell=none --warmup 3 --runs "$runs" --style basic --export-csv "$work/times.csv" \
    -n "without loader" "env '$host'" -n "with loader" "env LD_PRELOAD='$loader' '$host'" >&2
  awk -F, 'NR > 1 { printf "%.2f %.2f\n", $2 * 1000, $7 * 1000 }' "$work/times.csv"
}

# Turn about, one run of each in every round, so a drift of the machine's speed hits both.
time_with_loop() {
  local host=$1 i start end
  env "$host" >/dev/null 2>&1
  env LD_PRELOAD="$loader" "$host" >/dev/null 2>&1  # warm-up, as hyperfine's
  : >"$work/without.txt"
  : >"$work/with.txt"
  for ((i = 0; i < runs; ++i)); do
    start=$(date +%s%N)
    env "$host" >/dev/null 2>&1 || { echo "startup_bench: a timed run failed" >&2; exit 1; }
    end=$(date +%s%N)
    echo $((end - start)) >>"$work/without.txt"
    start=$(date +%s%N)
    env LD_PRELOAD="$loader" "$host" >/dev/null 2>&1 || { echo "startup_bench: a timed run failed" >&2; exit 1; }
    end=$(date +%s%N)
    echo $((end - start)) >>"$work/with.txt"
  done
  for file in "$work/without.txt" "$work/with.txt"; do
    awk '{ sum += $1; if (NR == 1 || $1 < min) min = $1 } END { printf "%.2f %.2f\n", sum / NR / 1e6, min / 1e6 }' "$file"
  done
}

# One size: its game folder is the working directory.
bench_size() {
  local size=$1 host=$2 expect_index=$3 results
  echo
  echo "$size: $host (.symtab: $(symtab_entries "$host") entries), $runs runs each"
  check_runs "$host" "$expect_index"
  if command -v hyperfine >/dev/null && [ "${MOX_BENCH_NO_HYPERFINE:-}" != 1 ]; then
    echo "timing with hyperfine"
    results=$(time_with_hyperfine "$host")
  else
    echo "timing with a date +%s%N loop (wall time of each run, fork and exec included)"
    results=$(time_with_loop "$host")
  fi
  rm -rf mods/logs
  { read -r without_mean without_min; read -r with_mean with_min; } <<<"$results"
  awk -v wm="$without_mean" -v wn="$without_min" -v lm="$with_mean" -v ln="$with_min" 'BEGIN {
    printf "%-16s %12s %12s\n", "", "mean", "min"
    printf "%-16s %9.2f ms %9.2f ms\n", "without loader", wm, wn
    printf "%-16s %9.2f ms %9.2f ms\n", "with loader", lm, ln
    printf "%-16s %9.2f ms %9.2f ms\n", "difference", lm - wm, ln - wn
    printf "%-16s %12.2f %12.2f\n", "ratio", lm / wm, ln / wn
  }'
}

echo "loader: $loader"
mkdir -p "$work/small/engine" "$work/game/engine"
echo 'Engine.quit(0)' >"$work/small/engine/main.lua"
echo 'Engine.quit(0)' >"$work/game/engine/main.lua"
if [ "$which_sizes" != game ]; then
  (cd "$work/small" && bench_size small "$build/testhost/vorlund_release" no)
fi
if [ "$which_sizes" != small ]; then
  echo
  echo "writing the game's assets: $("$make_assets" "$work/game")"
  (cd "$work/game" && bench_size game "$build/testhost/big/vorlund_release" yes)
fi
