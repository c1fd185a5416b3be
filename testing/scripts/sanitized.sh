#!/usr/bin/env bash
# Runs a test of a sanitizer build. Every sanitizer report stops the program that hit it and is
# written to a file in a private folder, so that a report of a program the test starts (a server in
# the background, a forked child) fails the test as surely as one of the test itself. The reports
# are printed after the test, and any report turns its exit status into a failure.
#
# usage: sanitized.sh address|thread -- COMMAND [ARG ...]
#
# The runtime options of the sanitizer builds are set here and nowhere else.
set -uo pipefail
kind=$1; shift
[ "${1:-}" = "--" ] && shift
reports=$(mktemp -d /tmp/nimb-sanitizer.XXXXXX)
trap 'rm -rf "$reports"' EXIT
log="log_path=$reports/report"

# Memory still unreachable when a program ends is reported too (leak check), except what the file
# names: memory kept for the life of the process on purpose.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:$log"
export LSAN_OPTIONS="print_suppressions=0:suppressions=$(dirname "$0")/lsan-suppressions.txt"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:$log"
# ignore_noninstrumented_modules: the C library calls of an uninstrumented library (the ROS client
# library, boost) are not checked and give no report; what is checked is our own code. The
# suppressions are of such libraries only, each with its reason in the file.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:$log:suppressions=$(dirname "$0")/tsan-suppressions.txt"

"$@"
rc=$?

shopt -s nullglob
found=("$reports"/report*)
if [ ${#found[@]} -gt 0 ]; then
  echo "sanitized.sh: ${#found[@]} sanitizer report(s) of $kind build:" >&2
  cat "${found[@]}" >&2
  [ "$rc" -ne 0 ] || rc=1
fi
exit $rc
