#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
# --update [--runs N]: one whole firmware update end to end instead (the
# updater's engines over WinMM, the MIDI port driver, USB and the simulated
# device, on the wall clock): its phases and time beside the floor.
if [ "${1:-}" = "--update" ]; then
    shift
    cmake -S . -B build/release-update -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build/release-update --parallel "$(nproc)" --target lumo_update_benchmark
    exec build/release-update/tools/benchmarks/lumo_update_benchmark "$@"
fi
# --long MINUTES [--seed S]: every program together around the machine host
# for that long under seeded user actions and faults, built with the
# sanitizers, on a virtual X display; prints its figures (docs/long-run.md).
if [ "${1:-}" = "--long" ]; then
    minutes="${2:-}"
    if ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]]; then
        echo "run.sh: --long takes a whole number of minutes, not \"$minutes\"" >&2
        exit 2
    fi
    shift 2
    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DLUMO_SANITIZE=ON
    cmake --build build/asan --parallel "$(nproc)" --target lumo_longrun
    exec xvfb-run -a -s "-screen 0 1920x1400x24" build/asan/tools/lumo_longrun \
        --seconds "$((minutes * 60))" --shots build/asan/screenshots/longrun "$@"
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_BENCHMARKS=OFF
cmake --build build/release --parallel "$(nproc)" --target lumo_runner
if [ "$#" -eq 0 ]; then
    set -- --seconds 10
fi
build/release/tools/lumo_runner "$@"
