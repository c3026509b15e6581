#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the ASan/UBSan build, the
# ThreadSanitizer stage (tools/tsan.sh) and the bounded fuzz runs (tools/fuzz.sh).
# MOX_SKIP_SANITIZE=1, MOX_SKIP_TSAN=1 and MOX_SKIP_FUZZ=1 leave a stage out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== stage $name: $((SECONDS - start)) s"
}
normal() {
  MOX_BUILD_DIR=$root/build "$root/tools/build.sh"
  (cd "$root/build" && ctest --output-on-failure -j2)
}
sanitized() {
  MOX_BUILD_DIR=$root/build-asan "$root/tools/build.sh" -DMOX_SANITIZE=ON -DMOX_BUILD_BENCH=OFF
  (cd "$root/build-asan" && ctest --output-on-failure -j2)
}
stage normal normal
[ "${MOX_SKIP_SANITIZE:-}" = 1 ] || stage asan sanitized
[ "${MOX_SKIP_TSAN:-}" = 1 ] || stage tsan "$root/tools/tsan.sh"
[ "${MOX_SKIP_FUZZ:-}" = 1 ] || stage fuzz "$root/tools/fuzz.sh"
