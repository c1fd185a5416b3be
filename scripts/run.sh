#!/usr/bin/env bash
# Installs what is missing, builds, lays the software bundle out under /home/qel/vq_nimb and runs
# the stack (a ROS master and the programs) until Ctrl-C or SIGTERM.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${NIMB_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh"
NIMB_BUILD_DIR=$build bash "$top/scripts/build.sh"
cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
exec bash "$top/scripts/start-stack.sh" "$(dirname "$prefix")"
