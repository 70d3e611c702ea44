#!/usr/bin/env bash
# CUPS intake benchmark: what the node costs on the way into CUPS. The same
# document goes to one TCP sink three ways, in the same run, through one
# private cupsd (scripts/private-cupsd):
#   direct   the sender straight into the sink (the loopback and disk limit)
#   lp       lp -o raw into a raw queue whose device is the sink (CUPS alone)
#   node     the sender into the node's RAW port; the node shares that queue
#            and prints through libcups with -backend cups
# It prints figures and ratios and never fails on a speed; it fails only
# when a path loses or mangles data or a program does not start.
#
# Usage: bench/cups_intake.sh NODE_BINARY DRIVER_BINARY
#   NODE_BINARY    the velora program (a release build)
#   DRIVER_BINARY  bench/raw_intake, the sender and checker
# Environment (defaults in brackets):
#   BENCH_ROUNDS [3]        rounds of every path; the table shows the median
#   BENCH_CUPS_MIB [256]    size of the document
#   BENCH_TMPDIR [$TMPDIR or /tmp]  where the server, the spool and the outputs live
#   BENCH_KEEP [0]          1 keeps the temporary folder for a look afterwards
#
# Every path's time runs from the first byte leaving (the connect, or lp's
# start) until the sink has written all bytes and closed: the sink is a
# socat that takes one connection and exits at its end, which for CUPS is
# when the socket backend has sent everything. The sink's file is then
# compared byte for byte with the document and deleted; CUPS' copy of each
# job is purged once the job has completed, so no path pays for another's
# files.
#
# Traffic stays on 127.0.0.1 and the server's Unix socket; the machine's own
# CUPS is never touched.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  echo "usage: $0 NODE_BINARY DRIVER_BINARY" >&2
  exit 2
}
[ $# -eq 2 ] || usage
node_bin=$(realpath -e "$1") || usage
driver=$(realpath -e "$2") || usage
cupsd_script=$(realpath -e "$(dirname "$0")/../scripts/private-cupsd")

rounds=${BENCH_ROUNDS:-3}
mib=${BENCH_CUPS_MIB:-256}
for v in rounds mib; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "cups_intake: $v must be a positive number" >&2; exit 2; }
done
bytes=$((mib * 1048576))
queue=Bench_Sink

export PATH="$PATH:/usr/sbin:/sbin"
if ! command -v cupsd >/dev/null; then
  echo "CUPS intake benchmark: skipped, cupsd is not installed (scripts/setup installs it)"
  exit 0
fi
for tool in ss awk socat lp lpadmin lpstat cancel; do
  command -v "$tool" >/dev/null || { echo "cups_intake: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/velora-cups-bench.XXXXXX")
# cupsd runs its backends as lp, which must reach the server's folders.
chmod 0755 "$tmp"
cups_dir=$tmp/cups
socket=
node_dir=$tmp/node
node_pid=
doc=$tmp/document.prn
sink_file=$tmp/sink.prn
pids=()
failed=0

# ---- processes ----------------------------------------------------------------

cleanup() {
  local rc=$? pid
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  [ -z "$socket" ] || "$cupsd_script" stop "$cups_dir" >/dev/null 2>&1 || true
  finish_run "$failed" "$tmp" "node log" "$node_dir/logs/velora-*.log" "cupsd error_log" "$cups_dir/log/error_log"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM


# ---- the sink -----------------------------------------------------------------

# socat takes one connection into FILE and exits when it ends.
sink_pid=
start_sink() {
  local file=$1
  rm -f "$file"
  socat -u "TCP-LISTEN:$sink_port,reuseaddr,bind=127.0.0.1" "OPEN:$file,creat,trunc" 2>>"$tmp/socat.log" &
  sink_pid=$!
  pids+=("$sink_pid")
  wait_listen "$sink_port" "$sink_pid" 10 || die "socat did not listen on $sink_port: $(tail -n 3 "$tmp/socat.log")"
}

# Waits for the sink to end (the path delivered everything and closed).
end_sink() {
  local what=$1
  wait "$sink_pid" || die "the sink failed during the $what path: $(tail -n 3 "$tmp/socat.log")"
  forget_pid "$sink_pid"
  sink_pid=
}

# The sink's file must be the document, byte for byte; then it goes.
verify_sink() {
  local what=$1 size
  size=$(stat -c %s "$sink_file")
  [ "$size" -eq "$bytes" ] || die "the $what path delivered $size bytes, $bytes were sent"
  "$driver" check --bytes "$bytes" "$sink_file" >/dev/null || die "the $what path changed the bytes"
  rm -f "$sink_file"
}

# ---- CUPS -----------------------------------------------------------------------

cups_jobs() { lpstat -h "$socket" -W "$1" -o "$queue" 2>/dev/null | grep -c "^$queue-" || true; }

# Waits until the queue's jobs have all ended, checks that the newest
# COUNT completed, and purges them with their files.
settle_queue() {
  local what=$1 i
  for ((i = 0; i < 3000; i++)); do
    [ "$(cups_jobs not-completed)" -eq 0 ] && break
    sleep 0.02
  done
  [ "$(cups_jobs not-completed)" -eq 0 ] || die "the $what path left a job in CUPS that did not end"
  [ "$(cups_jobs completed)" -eq 1 ] || die "the $what path left $(cups_jobs completed) completed jobs, not 1: $(lpstat -h "$socket" -W all -l -o "$queue" | head -n 20)"
  cancel -h "$socket" -a -x "$queue" || die "purging the completed jobs failed"
}

# ---- measurements ---------------------------------------------------------------

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }

# "median min max" of the numbers given.
stats() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.6f %.6f %.6f", m, v[1], v[NR] }'
}

direct_s=()
run_direct() {
  local t0
  start_sink "$sink_file"
  t0=$(now)
  "$driver" send --port "$sink_port" --bytes "$bytes" --file "$sink_file" --timeout 600 >/dev/null ||
    die "sending straight to the sink failed"
  end_sink direct
  direct_s+=("$(elapsed "$t0" "$(now)")")
  verify_sink direct
}

lp_s=()
run_lp() {
  local t0 out
  start_sink "$sink_file"
  t0=$(now)
  out=$(lp -h "$socket" -d "$queue" -o raw "$doc" 2>&1) || die "lp failed: $out"
  end_sink lp
  lp_s+=("$(elapsed "$t0" "$(now)")")
  verify_sink lp
  settle_queue lp
}

node_s=()
run_node() {
  local t0
  kill -0 "$node_pid" 2>/dev/null || die "the node exited during the run"
  start_sink "$sink_file"
  t0=$(now)
  "$driver" send --port "$raw_port" --bytes "$bytes" --file "$sink_file" --timeout 600 >/dev/null ||
    die "sending to the node failed"
  end_sink node
  node_s+=("$(elapsed "$t0" "$(now)")")
  verify_sink node
  settle_queue node
}

# ---- set-up ---------------------------------------------------------------------

# The document, the sink's copy and CUPS' spool copy of one job at a time.
need_kib=$((bytes * 3 / 1024 + 262144))
avail_kib=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
[ "$avail_kib" -gt "$need_kib" ] || die "$tmp has $((avail_kib / 1024)) MiB free, the run needs $((need_kib / 1024)) MiB"

base=$(pick_ports 3) || die "no block of free ports found"
http_port=$base
raw_port=$((base + 1))
sink_port=$((base + 2))

socket=$("$cupsd_script" start "$cups_dir" | tail -n 1) || die "the private cupsd did not start"
lpadmin -h "$socket" -p "$queue" -E -v "socket://127.0.0.1:$sink_port" -m raw 2>/dev/null ||
  die "lpadmin could not add the queue $queue"

# The document lp prints: the benchmark document as the sender streams it,
# taken from a first direct run (which also warms the path up).
start_sink "$doc"
"$driver" send --port "$sink_port" --bytes "$bytes" --file "$doc" --timeout 600 >/dev/null ||
  die "writing the document failed"
end_sink warm-up
"$driver" check --bytes "$bytes" "$doc" >/dev/null || die "the document differs from the sent bytes"

mkdir -p "$node_dir" "$tmp/home"
cp "$node_bin" "$node_dir/velora"
: >"$node_dir/.velora-portable"
printf '{"httpPort":%d,"printers":[{"name":"Bench","localName":"%s","model":"Local Raw Printer","port":%d,"enabled":true}]}\n' \
  "$http_port" "$queue" "$raw_port" >"$node_dir/config.json"
# HOME: libcups must not pick up the user's lpoptions.
(cd "$node_dir" && CUPS_SERVER="$socket" HOME="$tmp/home" exec ./velora -headless -backend cups >stdout.log 2>&1) &
node_pid=$!
pids+=("$node_pid")
ready=0
for ((i = 0; i < 1000; i++)); do
  if grep -q -F "打印机「$queue」共享端口 $raw_port 已监听" "$node_dir"/logs/velora-*.log 2>/dev/null; then
    ready=1
    break
  fi
  kill -0 "$node_pid" 2>/dev/null || die "the node exited at start: $(tail -n 5 "$node_dir/stdout.log")"
  sleep 0.02
done
[ "$ready" = 1 ] || die "the node's RAW port did not listen within 20 s"
# Let start-up work (the printer scan, first status polls) settle.
sleep 2

# ---- the runs -------------------------------------------------------------------

fs_type=$(stat -f -c %T "$tmp")
echo "CUPS intake benchmark: $rounds round(s) of $mib MiB; private cupsd (CUPS $(cups-config --version 2>/dev/null || echo "?")) on $socket"
echo "  spool and outputs on $(dirname "$tmp") ($fs_type); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  node pid $node_pid, RAW port $raw_port; sink $sink_port (queue $queue)"

targets=(run_direct run_lp run_node)
for ((r = 0; r < rounds; r++)); do
  # The order turns each round so no path always runs first or last.
  for ((t = 0; t < ${#targets[@]}; t++)); do
    "${targets[(t + r) % ${#targets[@]}]}"
  done
  echo "  round $((r + 1)) done"
done
kill -0 "$node_pid" 2>/dev/null || die "the node exited during the run"
delivered=$(grep -c -F "直通作业已提交 → $queue（端口 $raw_port" "$node_dir"/logs/velora-*.log || true)
[ "$delivered" -eq "$rounds" ] || die "the node logged $delivered delivered documents, not $rounds"

# ---- the table ------------------------------------------------------------------

read -r direct_med direct_min direct_max <<<"$(stats "${direct_s[@]}")"
read -r lp_med lp_min lp_max <<<"$(stats "${lp_s[@]}")"
read -r node_med node_min node_max <<<"$(stats "${node_s[@]}")"
added() { awk -v n="$1" -v c="$2" 'BEGIN { printf "%+.1f%%", (n / c - 1) * 100 }'; }
# Throughput from times: the slowest time is the smallest speed.
speeds() { echo "$(mib_per_s "$bytes" "$1")" "$(mib_per_s "$bytes" "$3")..$(mib_per_s "$bytes" "$2")"; }

echo
row "CUPS intake, $mib MiB" "MiB/s" "(median; min..max of $rounds)"
read -r med range <<<"$(speeds "$direct_med" "$direct_min" "$direct_max")"
row "direct: sender -> socat sink" "$med" "$range"
read -r med range <<<"$(speeds "$lp_med" "$lp_min" "$lp_max")"
row "lp -o raw -> CUPS -> sink" "$med" "$range"
read -r med range <<<"$(speeds "$node_med" "$node_min" "$node_max")"
row "sender -> node -> CUPS -> sink" "$med" "$range"
echo
row "ratio" "" "goal"
row "node path / lp (speed)" "$(ratio "$lp_med" "$node_med")" ">= 0.91"
row "time the node adds over CUPS alone" "$(added "$node_med" "$lp_med")" "<= +10%"
row "lp / direct (speed)" "$(ratio "$direct_med" "$lp_med")" "(for information)"
row "node path / direct (speed)" "$(ratio "$direct_med" "$node_med")" "(for information)"
