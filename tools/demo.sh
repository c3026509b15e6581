#!/usr/bin/env bash
# The demo: builds what it runs (the loader, the stand-in game, moxtool and the tool that makes the
# demo game folder; not the tests, which `tools/build.sh` builds), builds the example plugin against the installed plugin SDK, makes
# the demo game folder build/demo-game (the stand-in game, the loader, the example framework and
# mods), serves the news on 127.0.0.1, runs the game with the loader and sums up what each mod
# did. Build output goes to build/demo-build.log and is shown only when a step fails.
# MOX_BUILD_DIR names another build folder than build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$root/build}
game=$build/demo-game
steps_log=$build/demo-build.log
mkdir -p "$build"
: >"$steps_log"

# Runs one step with its output added to the steps' log; on failure shows that log and stops.
step() {
  local what=$1
  shift
  echo "== $what"
  if ! "$@" >>"$steps_log" 2>&1; then
    echo "== failed: $what. The output ($steps_log):"
    cat "$steps_log"
    exit 1
  fi
}

# The log lines that mods and the framework mark with a folder name ("[journal] ..."), grouped
# by mod: the framework's own remarks first, then each mod in load order.
summary() {
  sed -n -E 's/^[0-9:]+ [AP]M (Lua: |Log:  \([^)]*\) \[WREN\] )\[([a-z0-9_]+)\] (.*)$/\2\t\3/p' "$1" |
    awk -F '\t' '
      function show(id,   lines, count, k) {
        shown[id] = 1
        count = split(text[id], lines, "\n")
        if (count == 0) printf "  %-10s (nothing logged)\n", id
        for (k = 1; k <= count; k++) printf "  %-10s %s\n", (k == 1 ? id : ""), lines[k]
      }
      $1 == "base" && $2 ~ /^[0-9]+ mods loaded, in this order: / {
        list = $2
        sub(/^.*in this order: /, "", list)
        loaded = split(list, order, ", ")
        next
      }
      $1 == "base" && ($2 ~ /^loaded / || $2 ~ /Wren mods loaded/) { next }
      {
        if ($1 in text) text[$1] = text[$1] "\n" $2
        else { ids[++seen] = $1; text[$1] = $2 }
      }
      END {
        if ("base" in text) show("base")
        for (i = 1; i <= loaded; i++) show(order[i])
        for (i = 1; i <= seen; i++) if (!(ids[i] in shown)) show(ids[i])
      }'
}

build_plugin() {
  cmake --install "$build" --component obrix_sdk --prefix "$build/demo-sdk"
  cmake -S "$root/examples/plugin" -B "$build/demo-plugin" -DCMAKE_PREFIX_PATH="$build/demo-sdk"
  cmake --build "$build/demo-plugin"
}

# Only the demo's targets: the test suite is most of the build and the demo runs none of it.
build_demo() {
  "$root/tools/setup.sh"
  cmake -S "$root" -B "$build"
  cmake --build "$build" -j"$(nproc)" --target mox testhost moxtool make_demo_game
}

step "building the loader, the stand-in game and moxtool (output: $steps_log)" build_demo
step "building the example plugin against the installed plugin SDK" build_plugin

# The news server prints its port and stops when its standard input closes.
coproc server { exec python3 "$root/examples/demo_server.py"; }
trap 'kill "$server_PID" 2>/dev/null || true' EXIT
read -r _ port <&"${server[0]}"

rm -rf "$game"
step "making the demo game folder $game" "$build/examples/make_demo_game" "$game" \
  --plugin "$build/demo-plugin/example_plugin.so" --news-url "http://127.0.0.1:$port/news.txt"

echo "== running the game with the loader: $game/run.sh"
status=0
"$game/run.sh" >"$game/output.txt" 2>&1 || status=$?
log=$(ls "$game"/mods/logs/*_log.txt)

echo
echo "What each mod did (its lines in the log), in load order:"
summary "$log"
echo
echo "What the game saw:"
sed -n 's/^engine: /  /p' "$game/output.txt"
if [ -s "$game/sound.wav" ]; then
  echo "  the sound mod's chime, played on OpenAL Soft's wave backend: $game/sound.wav"
fi
echo
echo "Full log: $log"
echo "The game's own output: $game/output.txt"
echo "Run it again with $game/run.sh: the mod the installer unpacked loads from the second start on."
if [ "$status" -ne 0 ]; then
  echo "== the game exited with status $status; its output ends with:"
  tail -n 40 "$game/output.txt"
fi
exit "$status"
