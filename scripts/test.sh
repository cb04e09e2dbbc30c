#!/bin/sh
# Sets up, builds and runs every test: the plain build (Release, as users
# build it), the sanitizer build (ASan + UBSan), the fuzz pass and one short
# benchmark pass (the ratio table of bench/ratios).
# Naming parts (plain, asan, fuzz, bench) runs only those: scripts/test.sh fuzz
set -e
cd "$(dirname "$0")/.."
scripts/setup.sh
JOBS=${JOBS:-$(nproc)}
PARTS=${*:-plain asan fuzz bench}
part() { case " $PARTS " in *" $1 "*) return 0 ;; esac; return 1; }

# New inputs each fuzz target runs in the fuzz pass: about 25 s on a free
# core, so that the pass takes under 2 minutes on 8 cores,
# one target a core.
fuzz_runs() {
  case $1 in
    cookie_fuzz | peerdata_fuzz) echo 3000 ;;  # peerdata: inputs that make many handles slow it past that
    ini_fuzz) echo 6000 ;;
    objheap_fuzz) echo 12000 ;;
    unflatten_fuzz) echo 50000 ;;
    rsrc_fuzz) echo 75000 ;;
    qvvarform_fuzz) echo 100000 ;;  # past some 130,000 its inputs slow to a few hundred a second
    codeblock_fuzz | dssetup_fuzz) echo 250000 ;;
    errcodes_fuzz | pathmgr_fuzz | xmlreader_fuzz | dllimage_fuzz) echo 450000 ;;
    units_fuzz | numtext_fuzz) echo 600000 ;;
    tdvalidate_fuzz | viflexdata_fuzz | flatform_fuzz) echo 800000 ;;
    *) echo 20000 ;;  # a new target, until it is measured
  esac
}

if part plain; then
  echo "== plain build"
  cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build/plain
  (cd build/plain && ctest --output-on-failure -j "$JOBS")
fi

if part asan; then
  echo "== sanitizer build"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTCORE_SANITIZE=ON -DRTCORE_BENCH=OFF >/dev/null
  ninja -C build/asan
  (cd build/asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j "$JOBS")
fi

if part fuzz; then
  echo "== fuzz targets (each replays its corpus, then runs its new inputs from seed 1)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRTCORE_FUZZ=ON >/dev/null
  ninja -C build/fuzz
  # The same code gives the same inputs: a fixed seed and count, no address
  # randomisation (coverage of some targets follows their addresses), no
  # re-reading of the corpus on a timer, and no mutations taken from
  # compared values (which may be addresses, file numbers or times). Code
  # that reads the clock still steers a target's later inputs: the cookie
  # jar's salt, the error-code list's hash seed, the times of the files the
  # INI and resource targets write.
  # The work corpora start empty each time; faults go to build/fuzz/artifacts.
  norandom="setarch $(uname -m) -R"
  $norandom true 2>/dev/null || { norandom=""; echo "(address randomisation cannot be turned off here)"; }
  rm -rf build/fuzz/ci
  mkdir -p build/fuzz/ci build/fuzz/artifacts
  for t in build/fuzz/fuzz/*_fuzz; do
    if [ -x "$t" ]; then echo "${t##*/} $(fuzz_runs "${t##*/}")"; fi
  done | NORANDOM=$norandom xargs -n 2 -P "$JOBS" sh -c '
    name=$1 new=$2 work=build/fuzz/ci/$1 corpus=fuzz/corpus/$1
    [ -d "$corpus" ] || corpus=""
    seeds=$( [ -z "$corpus" ] || ls "$corpus" | wc -l)
    mkdir -p "$work" "build/fuzz/artifacts/$name"
    if $NORANDOM "build/fuzz/fuzz/$name" -seed=1 -runs=$((${seeds:-0} + new)) -reload=0 -use_cmp=0 -print_final_stats=0 \
        -artifact_prefix="build/fuzz/artifacts/$name/" "$work" $corpus >"$work.log" 2>&1; then
      echo "-- $name: ${seeds:-0} seeds and $new new inputs, no fault" >"$work.result"
    else
      { echo "-- $name: ${seeds:-0} seeds and $new new inputs, FAULT (build/fuzz/ci/$name.log):"; tail -50 "$work.log"; } >"$work.result"
    fi' sh
  cat build/fuzz/ci/*.result
  if grep -q "^-- .* FAULT " build/fuzz/ci/*.result; then exit 1; fi
fi

if part bench; then
  echo "== benchmarks (one short pass: the ratio table; a target not met does not fail the run)"
  # Three rounds, a quarter of the cores' binaries side by side: bench/ratios
  # alone (five rounds, one binary at a time) is the measure to go by.
  RATIOS_ROUNDS=3 RATIOS_JOBS=$(( JOBS > 3 ? JOBS / 4 : 1 )) bench/ratios build/plain ||
    echo "(not every path meets its target on this machine)"
fi
echo "== all tests passed"
