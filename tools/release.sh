#!/usr/bin/env bash
# Makes the release tarball mox-<version>-linux-x86_64.tar.gz of everything `cmake --install`
# installs: the loader, the plugin SDK, moxtool and the stand-in game, the docs and the example
# framework and mods, with the players' quick start as README.md at its top. Builds first (skipped with --no-build); the tarball goes to the build
# folder (build/, or $MOX_BUILD_DIR), or to the folder given.
#   tools/release.sh [--no-build] [output folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$root/build}
if [ "${1:-}" = --no-build ]; then
  shift
else
  MOX_BUILD_DIR=$build "$root/tools/build.sh"
fi
out=$(mkdir -p "${1:-$build}" && cd "${1:-$build}" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=mox-$version-linux-x86_64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/$name" >/dev/null
# Debug information stays out; the stand-in game keeps its symbol table, which the loader reads.
for binary in "$stage/$name"/lib/mox/libmox.so "$stage/$name"/lib/mox/moxtool; do
  if [ -f "$binary" ]; then strip --strip-debug "$binary"; fi
done
# The players' quick start at the top, where someone who unpacks the tarball looks first.
{
  echo "# mox $version: quick start for players"
  cat <<'README'

The loader runs the mods of a game folder in the game `vorlund_release`.

1. Copy `lib/mox/libmox.so` to a folder whose path holds no blank and no colon, for example:

       mkdir -p ~/.local/lib/mox && cp lib/mox/libmox.so ~/.local/lib/mox/

2. Copy the mod framework `share/mox/base/` into the game folder as `mods/base/`, and each mod
   into a folder of its own, `mods/<mod>/`.

3. In Steam, set the game's launch options (Properties, General, Launch Options) to this line,
   with `/home/you` replaced by your home folder:

       LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD:}/home/you/.local/lib/mox/libmox.so" %command%

4. Start the game. The loader writes its log to `mods/logs/` in the game folder.

To check the set-up, run `lib/mox/moxtool doctor /path/to/game --launch-line '<your launch
options>'`: it says what to fix. The loader never contacts a server by itself; only mods that
download something do.

The full players' guide (terminal start, the log, crash reports, uninstalling, troubleshooting)
is `share/doc/mox/players.md`; writing mods: `share/doc/mox/mods.md`; the tool:
`share/doc/mox/moxtool.md`.
README
} >"$stage/$name/README.md"
tar -C "$stage" -czf "$out/$name.tar.gz" "$name"
echo "$out/$name.tar.gz"
