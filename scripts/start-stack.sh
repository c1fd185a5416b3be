#!/usr/bin/env bash
# Runs the stack from an installed bundle: a ROS master, then every program of scripts/stack.list.
# Ctrl-C or SIGTERM stops the programs, then the master, each by its process id.
#
# usage: start-stack.sh BUNDLE_ROOT      (NIMB_ROS_PORT picks the master's port, default 11311)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bundle=${1:?usage: start-stack.sh BUNDLE_ROOT}
port=${NIMB_ROS_PORT:-11311}
logs=$bundle/system/log
mkdir -p "$logs"
export ROS_MASTER_URI=http://127.0.0.1:$port
export ROS_HOSTNAME=${ROS_HOSTNAME:-127.0.0.1}
export ROS_HOME=${ROS_HOME:-$bundle/system/ros}

pids=()
master=""
rosout=""

# True while a process runs (a child that has ended but is not reaped yet does not count).
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# Sends a signal to one process, waits up to the given seconds for it to end, then kills it.
stop_pid() {
  local pid=$1 signal=$2 seconds=$3
  kill "-$signal" "$pid" 2>/dev/null || return 0
  for _ in $(seq $((seconds * 10))); do running "$pid" || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

stop_all() {
  trap '' INT TERM
  echo "stack: stopping"
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do stop_pid "$pid" TERM 15; done
  [ -n "$rosout" ] && stop_pid "$rosout" TERM 5
  [ -n "$master" ] && stop_pid "$master" TERM 10
  echo "stack: stopped"
  exit 0
}
trap stop_all INT TERM

# The master and the log aggregator are started directly, each stopped by its own pid (with
# SIGTERM: a background job of a script ignores SIGINT).
setsid rosmaster --core -p "$port" -w 3 </dev/null >"$logs/rosmaster.log" 2>&1 &
master=$!
for _ in $(seq 300); do
  /usr/bin/python3 -c "import xmlrpc.client,sys; xmlrpc.client.ServerProxy('$ROS_MASTER_URI').getSystemState('/stack')" \
    2>/dev/null && break
  running "$master" || { echo "stack: the ROS master did not start (see $logs/rosmaster.log)"; exit 1; }
  sleep 0.1
done
setsid /usr/lib/rosout/rosout __name:=rosout </dev/null >"$logs/rosout.log" 2>&1 &
rosout=$!
echo "stack: ROS master at $ROS_MASTER_URI (pid $master)"

# Each line: a program path relative to the bundle's app/ folder, then its arguments.
while read -r program args; do
  case "$program" in ""|\#*) continue ;; esac
  # shellcheck disable=SC2086
  setsid "$bundle/app/$program" $args </dev/null >>"$logs/$(basename "$program").out" 2>&1 &
  pids+=($!)
  echo "stack: started $program (pid $!)"
done <"$here/stack.list"

while true; do wait -n 2>/dev/null || sleep 1; done
