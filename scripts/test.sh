#!/bin/sh
# Sets up, builds and runs every test: the plain build (Release, as users
# build it), the sanitizer build (ASan + UBSan), a short run of each fuzz
# target and one short benchmark pass (the ratio table of bench/ratios).
set -e
cd "$(dirname "$0")/.."
scripts/setup.sh
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

echo "== plain build"
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/plain
(cd build/plain && ctest --output-on-failure -j "$JOBS")

echo "== sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTCORE_SANITIZE=ON -DRTCORE_BENCH=OFF >/dev/null
ninja -C build/asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$JOBS")

echo "== fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTCORE_FUZZ=ON >/dev/null
ninja -C build/fuzz
# Each target is one thread: several run side by side, each for its full time.
FUZZ_JOBS=${FUZZ_JOBS:-$(( JOBS > 1 ? JOBS / 2 : 1 ))}
export FUZZ_SECONDS
printf '%s\n' build/fuzz/fuzz/*_fuzz | xargs -n 1 -P "$FUZZ_JOBS" sh -c '
  t=$1; [ -x "$t" ] || exit 0
  name=$(basename "$t"); work=build/fuzz/corpus-$name
  mkdir -p "$work"
  echo "-- $name (${FUZZ_SECONDS}s)"
  "$t" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$work" "fuzz/corpus/$name" 2>build/fuzz/$name.log \
    || { echo "-- $name failed:"; tail -50 build/fuzz/$name.log; exit 255; }' sh

echo "== benchmarks (one short pass: the ratio table; a target not met does not fail the run)"
bench/ratios build/plain || echo "(not every path meets its target on this machine)"
echo "== all tests passed"
