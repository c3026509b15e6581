#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into build/ (or $MOX_BUILD_DIR).
# Extra arguments go to the CMake configure step (for example -DMOX_SANITIZE=ON).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_BUILD_DIR:-$root/build}
"$root/tools/setup.sh"
cmake -S "$root" -B "$build" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
