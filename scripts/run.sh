#!/bin/sh
# Sets up, builds and starts rtcore on the board folder (RTCORE_ROOT, by
# default ./board), in the foreground.
set -e
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/plain rtcore qvsnecho
# The engine resource file goes where the engine looks for it, in its own
# folder C:\tb-rt\system on the board.
board="${RTCORE_ROOT:-board}"
mkdir -p "$board/tb-rt/system"
cp build/plain/qvapp.rsc "$board/tb-rt/system/qvapp.rsc"
# Script nodes find their servers in the "script" folder beside the engine.
mkdir -p "$board/tb-rt/system/script"
cp build/plain/qvsnecho.dll "$board/tb-rt/system/script/qvsnecho.dll"
exec build/plain/rtcore "$@"
