#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the ASan/UBSan build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
MOX_BUILD_DIR=$root/build "$root/tools/build.sh"
(cd "$root/build" && ctest --output-on-failure -j2)
if [ "${MOX_SKIP_SANITIZE:-}" != 1 ]; then
  MOX_BUILD_DIR=$root/build-asan "$root/tools/build.sh" -DMOX_SANITIZE=ON -DMOX_BUILD_BENCH=OFF
  (cd "$root/build-asan" && ctest --output-on-failure -j2)
fi
