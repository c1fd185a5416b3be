#!/usr/bin/env bash
# Configures and builds the whole workspace into ${NIMB_BUILD_DIR:-build}.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${NIMB_BUILD_DIR:-$top/build}
generator=()
command -v ninja >/dev/null && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DPYTHON_EXECUTABLE=/usr/bin/python3 >/dev/null
# A compiler that crashes under a heavy parallel load leaves the build resumable: one more pass
# finishes it, while a real compile error fails again.
cmake --build "$build" -j "$(nproc)" || { echo "build: retrying once"; cmake --build "$build" -j "$(nproc)"; }
