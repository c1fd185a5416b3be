#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests; exits non-zero on any failure.
#
# usage: test.sh [--sanitize=address|thread]
#
# Plain: every test in ${NIMB_BUILD_DIR:-build}. --sanitize=address: every test, built with
# AddressSanitizer and UndefinedBehaviorSanitizer (folder name + "-asan"). --sanitize=thread: the
# unit tests labelled tsan, built with ThreadSanitizer (folder name + "-tsan"). A sanitizer report
# fails its test. NIMB_JOBS sets the parallel build jobs and tests (default: every core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${NIMB_BUILD_DIR:-$top/build}
select=()
for arg in "$@"; do
  case $arg in
    --sanitize=address) build=$build-asan ;;
    --sanitize=thread) build=$build-tsan; select=(-L tsan) ;;
    --sanitize=) ;;
    *) echo "test.sh: unknown option '$arg' (use --sanitize=address or --sanitize=thread)" >&2; exit 2 ;;
  esac
done
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" "$@"
cd "$build"
ctest --output-on-failure -j "${NIMB_JOBS:-$(nproc)}" --timeout 600 "${select[@]}"
