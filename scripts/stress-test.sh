#!/bin/sh
# Runs the plain test suite twice in a row on a loaded machine: ctest runs
# three times as many tests at once as there are cores, while one busy loop
# per core competes with them. A test that counts on being scheduled within
# a fixed time fails here.
# BUILD names another configured build folder (build/asan for the sanitizer
# build); build/plain is configured when missing.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build/plain}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
CORES=$(nproc)
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD"

busy=""
stop() { [ -z "$busy" ] || kill $busy 2>/dev/null || true; busy=""; }
trap stop EXIT
trap 'exit 130' INT TERM
i=0
while [ "$i" -lt "$CORES" ]; do
  sh -c 'while :; do :; done' &
  busy="$busy $!"
  i=$((i + 1))
done

for run in 1 2; do
  echo "== run $run of 2: ctest -j $((3 * CORES)) beside $CORES busy loops"
  (cd "$BUILD" && ctest --output-on-failure -j "$((3 * CORES))")
done
echo "== both runs passed"
