#!/usr/bin/env bash
# CI's ThreadSanitizer stage: builds the loader and its tests with -DMOX_TSAN=ON into
# build-tsan/ (end-to-end tests preload the instrumented loader behind libtsan into the
# uninstrumented stand-in game) and runs the tests of every part that uses threads. Any report
# ends the process that made it, so the test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MOX_TSAN_BUILD_DIR:-$root/build-tsan}
MOX_BUILD_DIR=$build "$root/tools/build.sh" -DMOX_TSAN=ON -DMOX_BUILD_BENCH=OFF
# Event queues, HTTP, async IO, hashing, ZIP extraction, the detour stress, custom assets under
# sixteen loader threads, the XML detour and the tweaker under loader threads, the Wren asset
# hooks and the Wren-Lua bridge, the fault cases, and the start-up with its threads (the
# bundle index build and the symbol table walk).
threaded='^(EventQueueTest|HttpTest|HttpE2ETest|AsyncIOTest|HashingTest|HashingE2ETest|UnzipTest'
threaded+='|ThreadSafeHook|AssetEntriesTest|XmlDetourTest|XmlTweakerTest|TweakerTest|DbHooksTest'
threaded+='|WrenLuaTest|FaultTest|BundleIndexTest|AssetDbTest|StartupTest)\.'
# The two tests that measure the memory a callback holds cannot under the sanitizer's shadow
# memory; the normal stage runs them.
held_once='HeldOnce$'
# The crash report is written from the signal handler with the ordinary allocating stream code
# (it runs only in a process that is ending, after an abort or a fault): TSan's check for
# allocating calls inside a signal handler is off, every race check stays on.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_signal_unsafe=0 ${TSAN_OPTIONS:-}"
cd "$build"
ctest -R "$threaded" -E "$held_once" --output-on-failure -j"$(nproc)"
