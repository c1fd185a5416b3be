#!/usr/bin/env bash
# Configures and builds the workspace.
#
# usage: build.sh [--sanitize=address|thread]
#
# Plain: everything into ${NIMB_BUILD_DIR:-build}. --sanitize=address: everything, built with
# AddressSanitizer and UndefinedBehaviorSanitizer, into that folder's name + "-asan".
# --sanitize=thread: only the unit tests that run under ThreadSanitizer, into the name + "-tsan".
# NIMB_JOBS sets the parallel jobs (default: every core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sanitize=
for arg in "$@"; do
  case $arg in
    --sanitize=address | --sanitize=thread) sanitize=${arg#--sanitize=} ;;
    --sanitize=) ;;
    *) echo "build.sh: unknown option '$arg' (use --sanitize=address or --sanitize=thread)" >&2; exit 2 ;;
  esac
done
build=${NIMB_BUILD_DIR:-$top/build}
targets=()
case $sanitize in
  address) build=$build-asan ;;
  thread) build=$build-tsan; targets=(--target nimb_tsan_tests) ;;
esac
jobs=${NIMB_JOBS:-$(nproc)}
generator=()
command -v ninja >/dev/null && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DPYTHON_EXECUTABLE=/usr/bin/python3 \
  -DNIMB_SANITIZE="$sanitize" >/dev/null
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
# The compiler here now and then crashes (an internal compiler error) under a heavy parallel load;
# the build stays resumable, so up to two more passes finish it, the last with half the jobs. A
# real compile error fails every pass.
pass_jobs=("$jobs" "$jobs" "$(( (jobs + 1) / 2 ))")
for pass in 0 1 2; do
  [ "$pass" -eq 0 ] || echo "build: retrying (pass $((pass + 1)) of 3, -j ${pass_jobs[$pass]})"
  if cmake --build "$build" -j "${pass_jobs[$pass]}" "${targets[@]}" | progress; then exit 0; fi
done
exit 1
