#!/usr/bin/env bash
# Configures and builds the whole workspace into ${NIMB_BUILD_DIR:-build}.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${NIMB_BUILD_DIR:-$top/build}
generator=()
command -v ninja >/dev/null && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DPYTHON_EXECUTABLE=/usr/bin/python3 >/dev/null
# Off a terminal ninja and make print one status line per step: keep one per tenth of the build.
# Everything else (warnings, a failed step's command and its errors) passes through in full.
progress() {
  awk 'function shown(p, steps) { if (p != last) { printf "build: %3d%%%s\n", p, steps; fflush(); last = p } }
       BEGIN { last = -1 }
       /^\[[0-9]+\/[0-9]+\] / { split(substr($1, 2), n, "/"); shown(int(10 * n[1] / n[2]) * 10, " (" n[1] "/" int(n[2]) ")"); next }
       /^\[ *[0-9]+%\] / { s = $0; sub(/^\[ */, "", s); shown(int(int(s) / 10) * 10, ""); next }
       /^(Scanning|Consolidate compiler generated) dependencies of target / { next }
       { print; fflush() }'
}
# A compiler that crashes under a heavy parallel load leaves the build resumable: one more pass
# finishes it, while a real compile error fails again.
cmake --build "$build" -j "$(nproc)" | progress ||
  { echo "build: retrying once"; cmake --build "$build" -j "$(nproc)" | progress; }
