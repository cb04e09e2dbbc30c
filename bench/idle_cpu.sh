#!/bin/sh
# Idle CPU of rtcore in its main loop: starts rtcore on a fresh board folder,
# waits until the main loop runs, reads the process's CPU time over 10 s and
# prints it as a share of one core; then quits rtcore with SIGTERM.
# Usage: bench/idle_cpu.sh path/to/rtcore [seconds]
set -e
rtcore=${1:?usage: idle_cpu.sh path/to/rtcore [seconds]}
secs=${2:-10}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
RTCORE_ROOT="$dir/board" "$rtcore" > "$dir/out.txt" 2>&1 &
pid=$!
i=0
until grep -q "rtcore: main loop running" "$dir/out.txt"; do
  i=$((i + 1))
  if [ $i -gt 200 ]; then echo "rtcore did not reach its main loop" >&2; kill -KILL $pid; exit 1; fi
  sleep 0.05
done
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks $pid)
sleep "$secs"
t1=$(ticks $pid)
kill -TERM $pid
wait $pid || true
awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$secs" \
  'BEGIN { printf "rtcore idle: %.2f%% of one core over %d s (%d ticks at %d Hz)\n", 100 * (b - a) / hz / s, s, b - a, hz }'
