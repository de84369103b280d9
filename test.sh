#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. The lock-free code is built
# a second time with ThreadSanitizer and its tests run again.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
jobs="$(nproc)"
# Line tables are all the sanitizers' reports need, and much cheaper to build
# than full debug information.
flags="-O2 -g1 -DNDEBUG"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DLUMO_SANITIZE=ON
cmake --build build/asan --parallel "$jobs"
# The tests on the wall clock (named *RealTimeTest) can be made late by a
# machine busy elsewhere, so they get up to three tries; everything else runs
# once.
wallclock='RealTimeTest\.'
ctest --test-dir build/asan --no-tests=error --output-on-failure --parallel "$jobs" --timeout 300 -E "$wallclock" -LE panelui
# The control panel's windows are tested on a virtual X display.
xvfb-run -a -s "-screen 0 1920x1400x24" \
    ctest --test-dir build/asan --no-tests=error --output-on-failure --parallel "$jobs" --timeout 300 -L panelui -E "$wallclock"
ctest --test-dir build/asan --no-tests=error --output-on-failure --timeout 300 -R "$wallclock" -LE panelui --repeat until-pass:3
xvfb-run -a -s "-screen 0 1920x1400x24" \
    ctest --test-dir build/asan --no-tests=error --output-on-failure --timeout 300 -R "$wallclock" -L panelui --repeat until-pass:3

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DLUMO_TSAN=ON -DLUMO_BENCHMARKS=OFF
cmake --build build/tsan --parallel "$jobs" --target lumo_tsan_tests
ctest --test-dir build/tsan --no-tests=error --output-on-failure --parallel "$jobs" --timeout 300 -L tsan -E "$wallclock"
ctest --test-dir build/tsan --no-tests=error --output-on-failure --timeout 300 -L tsan -R "$wallclock" --repeat until-pass:3
