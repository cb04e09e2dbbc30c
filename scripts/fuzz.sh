#!/bin/sh
# The open-ended fuzz search: every fuzz target side by side (half the
# cores), each for the seconds given (default 300) from a random seed, from
# its committed corpus and what earlier searches kept. Nothing is written
# into the source tree: search corpora, new inputs and faults stay under
# build/fuzz/, and the end lists them. A fault becomes a seed of
# fuzz/corpus/<target>/ with its fix and a test; new inputs may join the
# corpus alongside.
# Usage: scripts/fuzz.sh [seconds-per-target]
set -e
cd "$(dirname "$0")/.."
SECS=${1:-300}
case $SECS in '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2; exit 2 ;; esac
scripts/setup.sh
JOBS=${JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTCORE_FUZZ=ON >/dev/null
ninja -C build/fuzz

mkdir -p build/fuzz/search build/fuzz/new build/fuzz/artifacts
started=build/fuzz/search/.started
touch "$started"
echo "== fuzz search: ${SECS} s per target, $(( JOBS > 1 ? JOBS / 2 : 1 )) side by side"
for t in build/fuzz/fuzz/*_fuzz; do
  if [ -x "$t" ]; then echo "${t##*/}"; fi
done | SECS=$SECS xargs -n 1 -P "$(( JOBS > 1 ? JOBS / 2 : 1 ))" sh -c '
  name=$1 search=build/fuzz/search/$1 new=build/fuzz/new/$1 art=build/fuzz/artifacts/$1/
  corpus=fuzz/corpus/$1
  [ -d "$corpus" ] || corpus=""
  mkdir -p "$search" "$art"
  if ! "build/fuzz/fuzz/$name" -max_total_time="$SECS" -timeout=60 -print_final_stats=0 \
      -artifact_prefix="$art" "$search" $corpus >"$search.log" 2>&1; then
    echo "-- $name failed ($(grep -m1 "INFO: Seed:" "$search.log" | sed "s/INFO: //"); build/fuzz/search/$name.log)"
  fi
  # The inputs that add coverage the committed corpus lacks: merged into
  # a copy of it, and the copy taken away again.
  rm -rf "$new"
  mkdir -p "$new"
  [ -z "$corpus" ] || cp "$corpus"/* "$new/" 2>/dev/null || true
  "build/fuzz/fuzz/$name" -merge=1 -timeout=60 -artifact_prefix="$art" "$new" "$search" >"$new.log" 2>&1 || true
  [ -z "$corpus" ] || for f in "$corpus"/*; do rm -f "$new/${f##*/}"; done
  echo "-- $name: done"' sh

echo "== what the search found"
for d in build/fuzz/new/*/; do
  n=$(ls "$d" | wc -l)
  if [ "$n" -gt 0 ]; then echo "-- ${d%/}/: $n inputs add coverage the corpus lacks"; fi
done
found=$(find build/fuzz/artifacts -type f -newer "$started" | sort)
for f in $found; do
  target=${f#build/fuzz/artifacts/}
  target=${target%%/*}
  echo "-- $f (again: build/fuzz/fuzz/$target $f)"
done
# Slow inputs are worth a look; the others are faults.
if echo "$found" | grep -Eq "/(crash|leak|timeout|oom)-"; then exit 1; fi
[ -n "$found" ] || echo "-- no faults"
