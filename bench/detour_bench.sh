#!/usr/bin/env bash
# Each detoured host function of the stand-in game, called from Lua in a loop: in the host alone
# (undetoured, the baseline) and with the loader preloaded (through the detour), rounds taking
# turns. Both runs preload the mprotect counter of the tests, which counts the loader's calls
# only; the script reads the count before and after its loop, so every round also says how many
# code protection changes the loop made.
# Prints one line per op, round and run: "<op> <host|loader> <calls> <cpu seconds> <changes>".
# usage: bench/detour_bench.sh [build-dir (default build/)] [calls (default 100000)] [rounds (default 5)]
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
[ -d "${1:-$root/build}" ] || { echo "detour_bench: no build folder ${1:-$root/build}" >&2; exit 1; }
build=$(cd "${1:-$root/build}" && pwd)
calls=${2:-100000}
rounds=${3:-5}
host=$build/testhost/vorlund_release
loader=$build/platforms/linux/libmox.so
counter=$build/tests/platforms/linux/libmprotect_counter.so
for file in "$host" "$loader" "$counter"; do
  [ -f "$file" ] || { echo "detour_bench: $file is missing; build $build first" >&2; exit 1; }
done
[[ "$calls" =~ ^[1-9][0-9]*$ && "$rounds" =~ ^[1-9][0-9]*$ ]] ||
  { echo "detour_bench: calls and rounds must be positive numbers" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/engine" "$work/mods/base"
: >"$work/mods/base/base.lua"
# The op runs MOX_BENCH_CALLS times; the set-up it needs (states to close, say) stays outside the
# timed loop. "frame" times the frames between two engine_update calls instead.
cat >"$work/engine/main.lua" <<'LUA'
local op, n = os.getenv("MOX_BENCH_OP"), tonumber(os.getenv("MOX_BENCH_CALLS"))
local log = os.getenv("MOX_TEST_MPROTECT_LOG")
local function changes()
  local file = io.open(log, "rb")
  if not file then return 0 end
  local size = file:seek("end")
  file:close()
  return size
end
local function report(seconds, made)
  io.stderr:write(string.format("detour_result %.9f %d\n", seconds, made))
end
local function timed(body)
  local before, start = changes(), os.clock()
  body()
  report(os.clock() - start, changes() - before)
end
local unit, none = Idstring("unit"), Idstring("units/none")
local variant = tonumber(op:match("^open(%d)$") or "")
if op == "has" then
  timed(function() for _ = 1, n do DB:has(unit, none) end end)
elseif variant then
  timed(function() for _ = 1, n do DB:open(unit, none, variant) end end)
elseif op == "parse_xml" then
  timed(function() for _ = 1, n do Engine.parse_xml("units/all", "xml", "<a/>") end end)
elseif op == "new_state" then
  local ids = {}
  timed(function() for i = 1, n do ids[i] = Engine.new_state() end end)
  for i = 1, n do Engine.close_state(ids[i]) end
elseif op == "close_state" then
  local ids = {}
  for i = 1, n do ids[i] = Engine.new_state() end
  timed(function() for i = 1, n do Engine.close_state(ids[i]) end end)
elseif op == "frame" then
  local before, start
  function engine_update(frame)
    if frame == 1 then
      before, start = changes(), os.clock()
    elseif frame == n + 1 then
      report(os.clock() - start, changes() - before)
      Engine.quit(0)
    end
  end
  return
end
Engine.quit(0)
LUA

# States cost far more than the other calls: fewer of them.
state_calls=$(( calls / 100 > 0 ? calls / 100 : 1 ))
run() {
  local op=$1 who=$2 n=$3 preload=$counter
  [ "$who" = loader ] && preload="$loader $counter"
  rm -f "$work/mprotect.log"
  local line
  line=$(cd "$work" && MOX_BENCH_OP=$op MOX_BENCH_CALLS=$n MOX_TEST_MPROTECT_LOG=$work/mprotect.log \
    LD_PRELOAD=$preload "$host" --frames $((n + 2)) 2>&1 >/dev/null | awk '$1 == "detour_result"')
  [ -n "$line" ] || { echo "detour_bench: $op did not report in the $who run" >&2; return 1; }
  echo "$op $who $n ${line#detour_result }"
}
for op in has open1 open2 open3 open4 open5 parse_xml new_state close_state frame; do
  n=$calls
  case $op in new_state | close_state) n=$state_calls ;; esac
  for ((i = 0; i < rounds; ++i)); do
    run "$op" host "$n"
    run "$op" loader "$n"
  done
done
