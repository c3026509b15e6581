#!/usr/bin/env bash
# The fuzz targets of every parser of outside input and of the foreign Wren API (tests/fuzz/).
#
#   tools/fuzz.sh             CI's bounded stage: builds the targets into build-fuzz/, writes the
#                             seed corpora, replays every seed and every saved regression input,
#                             then fuzzes each target for MOX_FUZZ_SECONDS (default 60), all at
#                             once. Any crash fails the stage; its input is left in
#                             build-fuzz/tests/fuzz/artifacts/.
#   tools/fuzz.sh --long [SECONDS] [TARGET...]
#                             The long run: each target (default: all) for SECONDS (default
#                             14400, four hours), in parallel, with corpora that persist in
#                             build-fuzz/long/<target>/ from one long run to the next. A target
#                             stops at its first crash; the input goes to
#                             build-fuzz/long/artifacts/, the figures (executions, coverage as
#                             libFuzzer's cov and ft counts, corpus size) to
#                             build-fuzz/long/summary.txt.
#
# A crash input becomes a regression case by copying it to tests/fuzz/regressions/<target>/
# (with a name that says what it broke); the next stage replays it. A wrenapi input is read as
# a Wren program: build-fuzz/tests/fuzz/targets/wrenapi_print FILE prints it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${MOX_FUZZ_SECONDS:-60}
all_targets="zip bundle_db idstring png http wrenxml wrenapi wren scriptdata font"

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -DMOX_BUILD_FUZZERS=ON -DMOX_BUILD_BENCH=OFF \
  -DMOX_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build" --target mox_fuzzers -j"$(nproc)"

if [ "${1:-}" != --long ]; then
  cd "$build/tests/fuzz"
  exec ctest -L fuzz --output-on-failure -j"$(nproc)"
fi

shift
long_seconds=${1:-14400}
[ $# -gt 0 ] && shift
targets=${*:-$all_targets}
targets_dir=$build/tests/fuzz/targets
long=$build/long
mkdir -p "$long/artifacts" "$long/seeds"
"$targets_dir/fuzz_seeds" "$long/seeds" "$root"
for target in $targets; do
  mkdir -p "$long/$target"
  # In process, the fastest way: a target stops at its first crash and leaves its input.
  "$targets_dir/${target}_fuzzer" -max_total_time="$long_seconds" -max_len=4096 -timeout=20 \
    -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$long/artifacts/$target-" "$long/$target" "$long/seeds/$target" \
    >"$long/$target.log" 2>&1 &
done
wait
{
  echo "long run of $long_seconds s per target, $(date -u +%Y-%m-%dT%H:%MZ)"
  for target in $targets; do
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$long/$target.log" | grep -o '[0-9]*$' || true)
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$long/$target.log" | grep -o '[0-9]*$' || true)
    cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$long/$target.log" | tail -1 || true)
    crashes=$(ls "$long/artifacts" | grep -c "^$target-" || true)
    echo "$target: ${execs:-?} executions (${rate:-?}/s), ${cov:-cov: ?}, corpus $(ls "$long/$target" | wc -l) inputs, crash inputs $crashes"
  done
} | tee "$long/summary.txt"
! ls "$long/artifacts" | grep -q .
