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

stop_all() {
  trap '' INT TERM
  echo "stack: stopping"
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ -n "$master" ]; then
    kill -INT "$master" 2>/dev/null
    # roscore told to stop while it is still starting takes about 10 s to end.
    for _ in $(seq 200); do kill -0 "$master" 2>/dev/null || break; sleep 0.1; done
    # roscore leads its own session: a late kill takes its master and rosout along with it.
    kill -KILL -- -"$master" 2>/dev/null
    wait "$master" 2>/dev/null
  fi
  echo "stack: stopped"
  exit 0
}
trap stop_all INT TERM

setsid roscore -p "$port" </dev/null >"$logs/roscore.log" 2>&1 &
master=$!
for _ in $(seq 300); do
  /usr/bin/python3 -c "import xmlrpc.client,sys; xmlrpc.client.ServerProxy('$ROS_MASTER_URI').getSystemState('/stack')" \
    2>/dev/null && break
  kill -0 "$master" 2>/dev/null || { echo "stack: the ROS master did not start (see $logs/roscore.log)"; exit 1; }
  sleep 0.1
done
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
