#!/usr/bin/env bash
# Makes the release tarball mox-<version>-linux-x86_64.tar.gz of everything `cmake --install`
# installs: the loader, the plugin SDK, moxtool and the stand-in game, the docs and the example
# framework and mods. Builds first (skipped with --no-build); the tarball goes to the build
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
tar -C "$stage" -czf "$out/$name.tar.gz" "$name"
echo "$out/$name.tar.gz"
