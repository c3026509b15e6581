#!/usr/bin/env bash
# The whole benchmark suite in one run; writes bench/REPORT.md and bench/startup_chart.png.
# Every figure is set against a baseline measured in the same run (the host alone, bare
# Mini-XML, sha256sum, Info-ZIP, Lua 5.1, ...).
# usage: bench/run_all.sh [--quick] [build-dir]
#   Without a build folder it builds into build/ with tools/build.sh (once), then brings the
#   benchmark targets up to date. --quick: fewer runs and smaller inputs (about 3 minutes).
# MOX_BENCH_REPORT=<file> and MOX_BENCH_CHART=<file> write the results elsewhere;
# MOX_BENCH_OUT=<folder> keeps every benchmark's raw output there; MOX_BENCH_BEFORE=<binary>
# adds an earlier tree's background_start_bench as a baseline (see below);
# MOX_BENCH_FEW_CPUS=<list> are the processors of the few-core start-up (taskset's list, 0,1);
# WREN_REFERENCE=<binary> names the reference Wren 0.4.0 runner wren_bench times ours against
# (default: its known path on the benchmark machine; without one those columns stay empty).
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)

quick=no
build=
for arg in "$@"; do
  case $arg in
    --quick) quick=yes ;;
    -*) echo "usage: bench/run_all.sh [--quick] [build-dir]" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
if [ -z "$build" ]; then
  build=$root/build
  [ -f "$build/CMakeCache.txt" ] || MOX_BUILD_DIR=$build "$root/tools/build.sh"
fi
[ -f "$build/CMakeCache.txt" ] || { echo "run_all: $build is not a configured build folder" >&2; exit 1; }
build=$(cd "$build" && pwd)
report=${MOX_BENCH_REPORT:-$root/bench/REPORT.md}
chart=${MOX_BENCH_CHART:-$root/bench/startup_chart.png}
command -v gnuplot >/dev/null || { echo "run_all: gnuplot is missing (tools/setup.sh installs it)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "run_all: hyperfine is missing (tools/setup.sh installs it)" >&2; exit 1; }

if [ $quick = yes ]; then
  startup_runs=10 frames=100000 call_count=200000 call_rounds=3 bench_reps=1 wren_runs=1
  xml_files=500 xml_runs=1 hash_mb=256 unzip_runs=1 zip_runs=3 tweak_loads=100 tweak_runs=1 order_runs=2
else
  startup_runs=30 frames=200000 call_count=1000000 call_rounds=7 bench_reps=3 wren_runs=3
  xml_files=2000 xml_runs=3 hash_mb=1024 unzip_runs=3 zip_runs=7 tweak_loads=500 tweak_runs=5 order_runs=5
fi

echo "run_all: building the benchmarks in $build"
cmake --build "$build" -j"$(nproc)" --target testhost mox symbol_lookup_bench bundle_db_bench \
  make_game_assets event_queue_bench frame_queues_bench background_start_bench hashing_bench unzip_bench zip_extract \
  scriptdata_bench idstring_bench lua_call_probe wren_bench xml_tweak_bench xml_bounds_bench \
  asset_open_bench framework_tweak_bench mod_order_bench detour_dispatch_bench mprotect_counter \
  >/dev/null

host=$build/testhost/vorlund_release
big_host=$build/testhost/big/vorlund_release
loader=$build/platforms/linux/libmox.so
bench=$build/bench
if [ -n "${MOX_BENCH_OUT:-}" ]; then
  out=$MOX_BENCH_OUT  # kept afterwards: every benchmark's raw output
  mkdir -p "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
failed=()

# step [--cpus LIST] NAME COMMAND...: runs one benchmark with its output kept in $out/NAME.txt; a
# failure is noted in the report and the suite goes on. With --cpus it runs under taskset on
# those processors only (COMMAND is then a program, not a function of this script). The
# processors it may use and the load average at its start and at its end go to $out/NAME.where:
# the report prints them beside the step's figures, so a figure taken while other work ran on
# the machine can be told from a quiet one.
step() {
  local cpus=
  if [ "$1" = --cpus ]; then
    cpus=$2
    shift 2
  fi
  local name=$1
  shift
  local pin=()
  [ -z "$cpus" ] || pin=(taskset -c "$cpus")
  echo "run_all: $name${cpus:+ (processors $cpus)}"
  : >"$out/$name.where"
  where start "$name" "${pin[@]}"
  if ! "${pin[@]}" "$@" >"$out/$name.txt" 2>&1; then
    failed+=("$name")
    echo "run_all: $name failed; its output:" >&2
    tail -20 "$out/$name.txt" >&2
  fi
  where end "$name" "${pin[@]}"
}

# where start|end NAME [taskset -c LIST]: one line of NAME.where: the moment, the processors the
# step may run on (nproc counts those of its affinity), the three load averages.
where() {
  local moment=$1 name=$2
  shift 2
  echo "$moment $(date -u +%H:%M:%S) $("$@" nproc) $(cut -d' ' -f1-3 /proc/loadavg)" \
    >>"$out/$name.where"
}

gbench() {
  local name=$1 binary=$2
  shift 2
  step "$name" "$binary" --benchmark_repetitions="$bench_reps" --benchmark_out="$out/$name.json" \
    --benchmark_out_format=json "$@"
}

symbol() { echo "0x$(nm "$1" | awk -v name="$2" '$3 == name { print $1; exit }')"; }

# --- start-up -----------------------------------------------------------------------------
step startup "$root/bench/startup_bench.sh" "$build" "$startup_runs" both
# The game-scale start-up again on two processors only (MOX_BENCH_FEW_CPUS, 0,1 by default): the
# loader's start-up threads then share them with the loading thread. Its own baseline, the host
# alone, is timed there too.
step --cpus "${MOX_BENCH_FEW_CPUS:-0,1}" startup_few \
  "$root/bench/startup_bench.sh" "$build" "$startup_runs" game

# The two other corners of the chart's grid: the small host over the game's assets, and the
# big host without any. Same timing as startup_bench.sh (hyperfine, host alone as the baseline).
mkdir -p "$out/game/engine" "$out/bare/engine"
echo 'Engine.quit(0)' >"$out/game/engine/main.lua"
echo 'Engine.quit(0)' >"$out/bare/engine/main.lua"
"$bench/make_game_assets" "$out/game" >/dev/null
du -sb "$out/game/assets" | cut -f1 >"$out/assets_bytes.txt"
grid() {
  local name=$1 folder=$2 exe=$3
  (cd "$folder" && hyperfine --shell=none --warmup 3 --runs "$startup_runs" --style none \
    --export-json "$out/$name.json" -n host "env '$exe'" -n loader "env LD_PRELOAD='$loader' '$exe'")
  rm -rf "$folder/mods"
}
step grid_small_game grid small_game "$out/game" "$host"
step grid_big_bare grid big_bare "$out/bare" "$big_host"

gbench symbol_lookup "$bench/symbol_lookup_bench"
gbench bundle_db "$bench/bundle_db_bench" --benchmark_report_aggregates_only=true

# A state's bootstrap: Engine.new_state (the host's newstate, which the loader's detour
# bootstraps) and its close, 100 times, CPU time in the process; host alone as the baseline.
mkdir -p "$out/boot/engine" "$out/boot/mods/base"
: >"$out/boot/mods/base/base.lua"
cat >"$out/boot/engine/main.lua" <<'EOF'
local t = os.clock()
for _ = 1, 100 do Engine.close_state(Engine.new_state()) end
io.stderr:write(string.format("bootstrap_seconds %.6f\n", os.clock() - t))
Engine.quit(0)
EOF
bootstrap() (
  cd "$out/boot"
  for ((i = 0; i < call_rounds; ++i)); do
    echo "host $("$host" 2>&1 >/dev/null | awk '$1 == "bootstrap_seconds" { print $2 }')"
    echo "loader $(LD_PRELOAD=$loader "$host" 2>&1 >/dev/null | awk '$1 == "bootstrap_seconds" { print $2 }')"
  done
)
step bootstrap bootstrap

# --- per frame and lua_call ---------------------------------------------------------------
# Idle frames: no engine_update, nothing pending. Whole process at $frames frames and at one
# frame, each without and with the loader; the difference of the two counts is the frames' cost.
mkdir -p "$out/idle/engine"
: >"$out/idle/engine/main.lua"
idle() (
  cd "$out/idle"
  hyperfine --shell=none --warmup 2 --runs "$startup_runs" --style none --export-json "$out/idle.json" \
    -n host_1 "env '$host' --frames 1" -n host_n "env '$host' --frames $frames" \
    -n loader_1 "env LD_PRELOAD='$loader' '$host' --frames 1" \
    -n loader_n "env LD_PRELOAD='$loader' '$host' --frames $frames"
)
step idle idle
echo "$frames" >"$out/frames.txt"
gbench event_queue "$bench/event_queue_bench" --benchmark_report_aggregates_only=true
gbench frame_queues "$bench/frame_queues_bench" --benchmark_report_aggregates_only=true
# Starting background work with 10, 1,000 and 100,000 pending, and delivering its results; with
# MOX_BENCH_BEFORE=<background_start_bench of an earlier tree>, that one too, right after, as the
# baseline (a thread-per-job tree: give it MOX_BENCH_BEFORE_COUNTS="10 1000", as 100,000 pending
# would be 100,000 threads).
# In the output folder: the HTTP manager logs like the loader, into ./mods/logs.
in_out() (cd "$out" && "$@")
step background_start in_out "$bench/background_start_bench"
if [ -n "${MOX_BENCH_BEFORE:-}" ]; then
  # shellcheck disable=SC2086 # the counts are words
  step background_before in_out "$MOX_BENCH_BEFORE" ${MOX_BENCH_BEFORE_COUNTS:-}
fi

# lua_call: a native add-on loops it over an empty Lua function; the host's own entry point in
# the host alone (the baseline), the same with the loader preloaded, and the loader's exported
# lua_call (the detoured one, as a plugin or the engine's scripts reach it). Rounds take turns.
mkdir -p "$out/call/engine"
cat >"$out/call/engine/main.lua" <<EOF
local loop = Engine.native("$bench/liblua_call_probe.so", "call_loop")
local f = function() end
local t = os.clock()
assert(loop(f), "call_loop did not run")
io.stderr:write(string.format("lua_call_seconds %.6f\n", os.clock() - t))
Engine.quit(0)
EOF
lua_calls() (
  cd "$out/call"
  own=$(symbol "$host" lua_call)
  export MOX_BENCH_CALLS=$call_count MOX_BENCH_LUA_PUSHVALUE MOX_BENCH_LUA_PUSHBOOLEAN
  MOX_BENCH_LUA_PUSHVALUE=$(symbol "$host" lua_pushvalue)
  MOX_BENCH_LUA_PUSHBOOLEAN=$(symbol "$host" lua_pushboolean)
  for ((i = 0; i < call_rounds; ++i)); do
    echo "host $(MOX_BENCH_LUA_CALL=$own "$host" 2>&1 >/dev/null | awk '$1 == "lua_call_seconds" { print $2 }')"
    echo "host_with_loader $(MOX_BENCH_LUA_CALL=$own LD_PRELOAD=$loader "$host" 2>&1 >/dev/null |
      awk '$1 == "lua_call_seconds" { print $2 }')"
    echo "loader $(MOX_BENCH_LUA_CALL=exported LD_PRELOAD=$loader "$host" 2>&1 >/dev/null |
      awk '$1 == "lua_call_seconds" { print $2 }')"
  done
)
step lua_call lua_calls
echo "$call_count" >"$out/call_count.txt"

# Every detoured host function from Lua, host alone against the loader, with the loader's
# mprotect calls counted; and the detour mechanism alone in each mode.
step detours "$root/bench/detour_bench.sh" "$build" "$((call_count / 10))" "$call_rounds"
gbench detour_dispatch "$bench/detour_dispatch_bench" --benchmark_report_aggregates_only=true

# --- the rest -----------------------------------------------------------------------------
step xml_tweak "$bench/xml_tweak_bench" "$xml_files" "$xml_runs"
step xml_bounds "$bench/xml_bounds_bench" "$xml_runs"
step asset_open "$bench/asset_open_bench" "$xml_runs"
step framework_tweaks "$bench/framework_tweak_bench" "$tweak_loads" "$tweak_runs"
step mod_order "$bench/mod_order_bench" "$order_runs"
step hashing "$bench/hashing_bench" "$hash_mb" 1
step unzip "$bench/unzip_bench" "$unzip_runs"

# Extraction, whole process, fresh and over an existing tree, against Info-ZIP on one archive
# made by Info-ZIP's zip: 600 incompressible 128 KiB files and 2,400 text files of 32 KiB.
mkdir -p "$out/zip/tree" "$out/zip/ours" "$out/zip/theirs"
# In a subshell inside the output folder: the extraction logs like the loader, into ./mods/logs.
zip_extraction() (
  cd "$out"
  local i
  for ((i = 0; i < 600; ++i)); do head -c 131072 /dev/urandom >"$out/zip/tree/blob$i.bin"; done
  for ((i = 0; i < 2400; ++i)); do
    mkdir -p "$out/zip/tree/text$((i % 24))"
    head -c 24576 /dev/urandom | base64 -w 76 | head -c 32768 >"$out/zip/tree/text$((i % 24))/f$i.txt"
  done
  (cd "$out/zip/tree" && zip -qr "$out/zip/mod.zip" .)
  rm -rf "$out/zip/tree"
  "$bench/zip_extract" "$out/zip/mod.zip" "$out/zip/ours"
  unzip -q -o "$out/zip/mod.zip" -d "$out/zip/theirs"
  diff -r "$out/zip/ours" "$out/zip/theirs" >/dev/null || { echo "the extracted trees differ"; return 1; }
  echo "archive: $(stat -c %s "$out/zip/mod.zip") bytes, 3000 files; trees agree"
  hyperfine --shell=none --warmup 1 --runs "$zip_runs" --style none --export-json "$out/zip_fresh.json" \
    --prepare "rm -rf '$out/zip/ours' '$out/zip/theirs'" \
    -n loader "'$bench/zip_extract' '$out/zip/mod.zip' '$out/zip/ours'" \
    -n unzip "unzip -q -o '$out/zip/mod.zip' -d '$out/zip/theirs'"
  hyperfine --shell=none --warmup 1 --runs "$zip_runs" --style none --export-json "$out/zip_existing.json" \
    -n loader "'$bench/zip_extract' '$out/zip/mod.zip' '$out/zip/ours'" \
    -n unzip "unzip -q -o '$out/zip/mod.zip' -d '$out/zip/theirs'"
  rm -rf "$out/zip"
)
step zip_extraction zip_extraction

gbench scriptdata "$bench/scriptdata_bench" --benchmark_report_aggregates_only=true
gbench idstring "$bench/idstring_bench" --benchmark_report_aggregates_only=true
step wren "$build/lib/wren/wren_bench" --runs "$wren_runs"

# --- the report ---------------------------------------------------------------------------
printf '%s\n' "${failed[@]}" >"$out/failed.txt"
echo "$(date -u '+%Y-%m-%d %H:%M') $(cut -d' ' -f1-3 /proc/loadavg)" >"$out/ended.txt"
MOX_OUT=$out MOX_QUICK=$quick MOX_REPORT=$report MOX_CHART=$chart MOX_CORES=$(nproc) \
  MOX_CPU="$(lscpu | sed -n 's/^Model name: *//p' | head -1)" python3 "$root/bench/report.py"
echo "run_all: wrote $report and $chart"
[ ${#failed[@]} -eq 0 ] || { echo "run_all: failed: ${failed[*]}" >&2; exit 1; }
