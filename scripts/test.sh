#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the sanitizer
# builds (ASan+UBSan for all tests, TSan for the threaded ones) and a bounded
# fuzzing run of the GGUF reader. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test

JOBS=$(nproc)
# Test suites that run threads of their own; ThreadSanitizer runs these.
THREADED_TESTS='Process|Concurren|Threaded|Launcher|Watchdog|Web|CliServe|App|ModelHost|ModelServer|ServeCommand|LatestBackend|Residency|ServeOnOneGpu|ServeControl|ServeUi|FrontDoor|HostBackend'
WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON

SUMMARY=$(mktemp)
trap 'rm -f "$SUMMARY"' EXIT
run_tests() {  # ctest arguments; keeps each run's closing line for the summary
  ctest "$@" 2>&1 | tee -a "$SUMMARY"
}

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKELMARIN_WERROR=$WERROR "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# The same with CMake's default generator (Unix Makefiles here), which a user's
# plain `cmake -S . -B b && cmake --build b` gets: a rule only Ninja satisfies
# (an output folder nobody makes) fails here. Its own directory, so that a
# Ninja tree of the same name is never reconfigured with another generator.
build_default_generator() {  # build DIR [cmake args...]
  local dir=$1; shift
  env -u CMAKE_GENERATOR cmake -S . -B "$dir" -DKELMARIN_WERROR=$WERROR "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

echo "=== Windows platform files (mingw-w64 compile check) ==="
bash scripts/check_windows.sh

echo "=== build and test ==="
build build
run_tests --test-dir build --output-on-failure -j "$JOBS"

if [ "${KELMARIN_QUICK:-}" != "1" ]; then
  echo "=== AddressSanitizer + UndefinedBehaviorSanitizer ==="
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DKELMARIN_SANITIZE=address,undefined -DKELMARIN_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 run_tests --test-dir build-asan --output-on-failure -j "$JOBS"

  echo "=== ThreadSanitizer (threaded tests), built with the default generator ==="
  build_default_generator build-tsan-make -DCMAKE_BUILD_TYPE=Debug -DKELMARIN_SANITIZE=thread -DKELMARIN_BENCH=OFF
  TSAN_OPTIONS=halt_on_error=1 run_tests --test-dir build-tsan-make --output-on-failure -j "$JOBS" -R "$THREADED_TESTS"

  if [ -f fuzz/CMakeLists.txt ]; then
    echo "=== fuzzing the GGUF reader (bounded) ==="
    CC=clang CXX=clang++ build build-fuzz -DKELMARIN_FUZZ=ON -DBUILD_TESTING=OFF -DKELMARIN_BENCH=OFF
    bash fuzz/run.sh build-fuzz 60
  fi
fi

# One closing line for all the test runs above.
awk '/tests passed, [0-9]+ tests failed out of/ { total += $NF; failed += $4 }
     END { printf "%d passed, %d failed\n", total - failed, failed }' "$SUMMARY"
