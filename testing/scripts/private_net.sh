#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only a loopback link, multicast routed on
# it, so that multicast tests never reach a real network.
#
# usage: private_net.sh -- COMMAND [ARG ...]
set -euo pipefail
[ "${1:-}" = "--" ] && shift
exec unshare --net -- /bin/bash -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$@"' _ "$@"
