#!/usr/bin/env bash
# Builds and runs the engine and DOS-core suites under ASan and UBSan, and the engine's threaded
# suites under TSan, each in a build folder of its own; any finding fails the run.
#
# Left out of the sanitizer runs, as they run in the plain build: the tests that start outside
# peers (tgt over iSCSI, QEMU booting an image, a guest kernel or FreeDOS), whose time goes to the peer
# rather than to our code; the fuzzers, which are built with the sanitizers already; and the
# desktop program, whose engine calls the engine suites cover. The integrity sweep leaves out its
# files of 4 GiB, over a minute of the kernel's and the readers' time in reading 12 GiB, through
# the same code of ours as the smaller files. Leaks inside libraries we do not build
# (scripts/lsan-suppressions.txt) are not ours to mend.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
asan=${KELBURN_ASAN_BUILD_DIR:-$top/build-asan}
tsan=${KELBURN_TSAN_BUILD_DIR:-$top/build-tsan}
jobs=${KELBURN_JOBS:-$(nproc)}
peers='Tgt|GuestDrives|ARealBiosBootsTheImage|dosntfs_freedos|dosntfs_fuzz|engine_layers'
start=$SECONDS

# -O1 keeps the instrumented build quick to compile and still quick to run.
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DKELBURN_BENCH=OFF -DKELBURN_FUZZ=OFF
        -DKELBURN_APP=OFF)

cmake -S "$top" -B "$asan" "${common[@]}" -DKELBURN_SANITIZE=ON >/dev/null
cmake --build "$asan" -j"$jobs"
(cd "$asan" && UBSAN_OPTIONS=print_stacktrace=1 KELBURN_SWEEP_SEEDS=1 KELBURN_SWEEP_HUGE=0 \
  LSAN_OPTIONS=suppressions=$top/scripts/lsan-suppressions.txt:print_suppressions=0 \
  ctest --output-on-failure -j"$jobs" --timeout 900 -E "$peers")
echo "ASan and UBSan: $((SECONDS - start)) s"

# The suites whose code runs on several threads: the ring, the writer (with aborts at every
# stage), erasing, the fault matrix of both, verification, the duplicate search, the component and
# its completion channel.
threaded="CacheTest;BurnTest;EraseTest;FaultMatrixTest;DiscChecksTest;SmartReferencesTest;ComponentTest;ComponentImageTest;PlatformTest;DriveTestSupport"
cmake -S "$top" -B "$tsan" "${common[@]}" -DKELBURN_TSAN=ON -DKELBURN_DOSNTFS=OFF \
  "-DKELBURN_ENGINE_TEST_FILES=$threaded" >/dev/null
cmake --build "$tsan" -j"$jobs" --target engine_tests
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j"$jobs" --timeout 900 -E "$peers")
echo "Sanitizers: $((SECONDS - start)) s"
