# shellcheck shell=bash
# Helpers shared by the benchmark scripts (sourced, not run). The sourcing
# script keeps its started processes in the array `pids`.

# Stops one process this script started: TERM, then KILL after 10 s. A pid
# that is no longer our child (already reaped, perhaps reused) is left alone.
stop_pid() {
  local pid=$1 i
  [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$$" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

# The end of a run: on failure the last lines of the given logs, then the
# work folder removed unless BENCH_KEEP=1 asks to keep it for a look.
# Usage: finish_run FAILED TMP [LABEL FILE_GLOB]...
finish_run() {
  local failed=$1 tmp=$2 label glob
  shift 2
  while [ $# -ge 2 ]; do
    label=$1 glob=$2
    shift 2
    [ "$failed" = 1 ] || continue
    # shellcheck disable=SC2086 # the glob is meant to expand
    if compgen -G "$glob" >/dev/null; then
      echo "--- $label (last lines) ---" >&2
      tail -n 20 $glob >&2 2>/dev/null || true
    fi
  done
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "kept $tmp" >&2
  else
    rm -rf "$tmp"
  fi
}

# Ends the run with a message; the EXIT trap then shows the logs.
die() {
  echo "$(basename "$0" .sh): $*" >&2
  failed=1
  exit 1
}

port_in_use() { [ -n "$(ss -Htan "sport = :$1" 2>/dev/null)" ]; }
listening() { [ -n "$(ss -Htln "sport = :$1" 2>/dev/null)" ]; }

# Waits until PORT listens; fails when PID ends first or after SECONDS.
wait_listen() {
  local port=$1 pid=$2 seconds=$3 i
  for ((i = 0; i < seconds * 50; i++)); do
    listening "$port" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}

# A block of COUNT consecutive free ports below the ephemeral range, so no
# outgoing connection of this machine can take one meanwhile.
pick_ports() {
  local count=$1 low high base attempt p free
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  high=$((low - count - 1))
  [ "$high" -gt 12000 ] || high=30000
  for ((attempt = 0; attempt < 200; attempt++)); do
    base=$((10000 + (RANDOM * 32768 + RANDOM) % (high - 10000)))
    free=1
    for ((p = base; p < base + count; p++)); do
      if port_in_use "$p"; then free=0; break; fi
    done
    if [ "$free" = 1 ]; then
      echo "$base"
      return 0
    fi
  done
  return 1
}

# The value of KEY in the driver's "key=value ..." line.
field() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k { print $2 }'; }

mib_per_s() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '%-52s %10s   %s\n' "$1" "$2" "$3"; }
