#!/usr/bin/env bash
# Builds everything, copies the demo game folder (examples/game) to build/demo-game, runs the
# stand-in game there with the loader preloaded, and prints the log it produced.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
MOX_BUILD_DIR=$root/build "$root/tools/build.sh"
game=$root/build/demo-game
rm -rf "$game"
cp -r "$root/examples/game" "$game"
"$root/build/examples/demo_assets" "$game"
echo "== running vorlund_release in $game with the loader preloaded"
status=0
(cd "$game" && LD_PRELOAD="$root/build/platforms/linux/libmox.so" "$root/build/testhost/vorlund_release") || status=$?
echo "== game exited with status $status; its log:"
cat "$game"/mods/logs/*_log.txt
exit $status
