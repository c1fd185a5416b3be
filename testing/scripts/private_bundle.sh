#!/usr/bin/env bash
# Runs a command with a private copy of an installed bundle mounted on the bundle root.
#
# usage: private_bundle.sh BUNDLE_DIR -- COMMAND [ARG ...]
#
# The copy lives in a temporary directory (NIMB_BUNDLE_COPY names it inside the command) and is
# mounted in a mount namespace of the command's own, so the machine's bundle root is never written.
set -euo pipefail
bundle=$1; shift
[ "${1:-}" = "--" ] && shift
root=/home/qel/vq_nimb
copy=$(mktemp -d /tmp/nimb-bundle.XXXXXX)
trap 'rm -rf "$copy"' EXIT
cp -a "$bundle/." "$copy/"
# The mount point itself must exist; nothing is written below it.
[ -d "$root" ] || mkdir -p "$root"
export NIMB_BUNDLE_COPY=$copy
set +e
unshare --mount --propagation private -- /bin/bash -c 'mount --bind "$0" /home/qel/vq_nimb && exec "$@"' "$copy" "$@"
rc=$?
exit $rc
