#!/bin/sh
# Sets up, builds and starts rtcore on the board folder (RTCORE_ROOT, by
# default ./board), in the foreground.
set -e
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/plain rtcore
exec build/plain/rtcore "$@"
