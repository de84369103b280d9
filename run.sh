#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_BENCHMARKS=OFF
cmake --build build/release --parallel "$(nproc)" --target lumo_runner
if [ "$#" -eq 0 ]; then
    set -- --seconds 10
fi
build/release/tools/lumo_runner "$@"
