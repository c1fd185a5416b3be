#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${NIMB_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh"
NIMB_BUILD_DIR=$build bash "$top/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
