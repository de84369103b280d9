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
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_BENCHMARKS=OFF
cmake --build build/release --parallel "$(nproc)" --target lumo_runner
if [ "$#" -eq 0 ]; then
    set -- --seconds 10
fi
build/release/tools/lumo_runner "$@"
