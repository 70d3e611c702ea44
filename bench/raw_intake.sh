#!/usr/bin/env bash
# RAW intake benchmark: how fast a node takes documents in on its RAW ports,
# next to p910nd and a socat sink measured in the same run, on the same
# filesystem, from the same client. It prints figures and never fails on a
# speed; it fails only when a path loses or mangles data or a program does not
# start, so a broken path cannot report a speed.
#
# Usage: bench/raw_intake.sh NODE_BINARY DRIVER_BINARY
#   NODE_BINARY    the velora program (a release build)
#   DRIVER_BINARY  bench/raw_intake, the sender and checker
# Environment (defaults in brackets):
#   BENCH_ROUNDS [3]        rounds of every measurement; the table shows the median
#   BENCH_SINGLE_MIB [1024] size of the single-stream document
#   BENCH_CLIENTS [64]      clients at once in the concurrent part
#   BENCH_CLIENT_MIB [16]   size of each concurrent client's document
#   BENCH_TMPDIR [$TMPDIR or /tmp]  where all outputs are written
#   BENCH_KEEP [0]          1 keeps the temporary folder for a look afterwards
#
# Every target's time runs from the connect until its output holds all bytes:
# for the node the line its sim backend appends to sim-output/journal.jsonl
# once a document file is closed, for p910nd and socat the output file's size.
# Each output is compared byte for byte with what was sent, then deleted, so
# no target pays for another's dirty pages.
#
# Traffic stays on 127.0.0.1; the node's own listeners bind as the node does.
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

rounds=${BENCH_ROUNDS:-3}
single_mib=${BENCH_SINGLE_MIB:-1024}
clients=${BENCH_CLIENTS:-64}
client_mib=${BENCH_CLIENT_MIB:-16}
printers=4
budget_kib_per_conn=300
single_bytes=$((single_mib * 1048576))
client_bytes=$((client_mib * 1048576))

for v in rounds single_mib clients client_mib; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "raw_intake: $v must be a positive number" >&2; exit 2; }
done
for tool in ss awk socat; do
  command -v "$tool" >/dev/null || { echo "raw_intake: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/velora-bench.XXXXXX")
pids=()
node_dir=$tmp/node
node_pid=
failed=0

# ---- processes ----------------------------------------------------------------

cleanup() {
  local rc=$? pid
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  finish_run "$failed" "$tmp" "node log" "$node_dir/logs/velora-*.log"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM


# ---- measurements -------------------------------------------------------------

# The value of KEY in the driver's "key=value ..." line.

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# "median min max" of the numbers given.
stats() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f %.1f %.1f", m, v[1], v[NR] }'
}

sampled_peak_kib=0
note_peak() {
  local kib
  kib=$(field peak_rss_kib "$1")
  if [ -n "$kib" ] && [ "$kib" -gt "$sampled_peak_kib" ]; then sampled_peak_kib=$kib; fi
}

node_alive() { kill -0 "$node_pid" 2>/dev/null || die "the node exited during the run"; }

# Checks the node's last COUNT journal lines: each complete with BYTES bytes,
# each file byte for byte what was sent; then deletes the files.
verify_node_docs() {
  local count=$1 bytes=$2 journal=$node_dir/sim-output/journal.jsonl lines files=() f
  lines=$(tail -n "$count" "$journal")
  [ "$(grep -c . <<<"$lines")" -eq "$count" ] || die "the journal holds fewer than $count lines"
  if grep -v -F "\"bytes\":$bytes," <<<"$lines" | grep -q . ||
    grep -v -F '"complete":true' <<<"$lines" | grep -q .; then
    die "the node journaled an incomplete or short document: $(grep -v -F "\"bytes\":$bytes," <<<"$lines" | head -n 1)"
  fi
  while IFS= read -r f; do files+=("$node_dir/$f"); done < <(sed -n 's/.*"file":"\([^"]*\)".*/\1/p' <<<"$lines")
  [ "${#files[@]}" -eq "$count" ] || die "journal lines without a file"
  [ "$(printf '%s\n' "${files[@]}" | sort -u | wc -l)" -eq "$count" ] || die "two documents share one file"
  "$driver" check --bytes "$bytes" "${files[@]}" >/dev/null || die "the node's output differs from the sent bytes"
  rm -f "${files[@]}"
}

node_single=()
run_node_single() {
  local out
  node_alive
  out=$("$driver" send --port "${raw_ports[0]}" --bytes "$single_bytes" \
    --journal "$node_dir/sim-output/journal.jsonl" --watch-pid "$node_pid") || die "sending to the node failed"
  verify_node_docs 1 "$single_bytes"
  note_peak "$out"
  node_single+=("$(mib_per_s "$single_bytes" "$(field seconds "$out")")")
}

p910nd_single=()
p910nd_pid=
p910nd_skip=
run_p910nd_single() {
  local out file=$tmp/p910nd.prn
  [ -z "$p910nd_skip" ] || return 0
  kill -0 "$p910nd_pid" 2>/dev/null || die "p910nd exited during the run"
  # p910nd opens the device without truncating it, once per connection.
  : >"$file"
  out=$("$driver" send --port "$p910nd_port" --bytes "$single_bytes" --file "$file") || die "sending to p910nd failed"
  "$driver" check --bytes "$single_bytes" "$file" >/dev/null || die "p910nd's output differs from the sent bytes"
  : >"$file"
  p910nd_single+=("$(mib_per_s "$single_bytes" "$(field seconds "$out")")")
}

# socat takes one connection and exits; BUFFER empty means socat's default.
# The figure goes to socat_mibs (no command substitution: a subshell would
# hide the socat process from the cleanup).
socat_mibs=
run_socat() {
  local buffer=$1 out pid file=$tmp/socat.prn opts=()
  [ -z "$buffer" ] || opts=(-b "$buffer")
  rm -f "$file"
  socat -u "${opts[@]}" "TCP-LISTEN:$socat_port,reuseaddr,bind=127.0.0.1" "OPEN:$file,creat" 2>>"$tmp/socat.log" &
  pid=$!
  pids+=("$pid")
  wait_listen "$socat_port" "$pid" 10 || die "socat did not listen on $socat_port: $(tail -n 3 "$tmp/socat.log")"
  out=$("$driver" send --port "$socat_port" --bytes "$single_bytes" --file "$file") || die "sending to socat failed"
  wait "$pid" || die "socat failed: $(tail -n 3 "$tmp/socat.log")"
  forget_pid "$pid"
  "$driver" check --bytes "$single_bytes" "$file" >/dev/null || die "socat's output differs from the sent bytes"
  rm -f "$file"
  socat_mibs=$(mib_per_s "$single_bytes" "$(field seconds "$out")")
}

socat_single=()
run_socat_single() {
  run_socat ""
  socat_single+=("$socat_mibs")
}
socat_big_single=()
run_socat_big_single() {
  run_socat 262144
  socat_big_single+=("$socat_mibs")
}

node_multi=()
run_node_multi() {
  local out ports p per
  node_alive
  ports=$(IFS=,; echo "${raw_ports[*]}")
  out=$("$driver" send --port "$ports" --clients "$clients" --bytes "$client_bytes" \
    --journal "$node_dir/sim-output/journal.jsonl" --watch-pid "$node_pid") || die "sending to the node failed"
  # Client i went to printer i mod 4: every printer got its share.
  for ((p = 0; p < printers; p++)); do
    per=$(tail -n "$clients" "$node_dir/sim-output/journal.jsonl" | grep -c -F "\"printer\":\"${printer_names[p]}\"" || true)
    [ "$per" -eq $(((clients - p + printers - 1) / printers)) ] || die "printer ${printer_names[p]} got $per documents"
  done
  verify_node_docs "$clients" "$client_bytes"
  note_peak "$out"
  node_multi+=("$(mib_per_s $((client_bytes * clients)) "$(field seconds "$out")")")
}

# ---- set-up -------------------------------------------------------------------

need_kib=$(((single_bytes + clients * client_bytes) / 1024 + 262144))
avail_kib=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
[ "$avail_kib" -gt "$need_kib" ] || die "$tmp has $((avail_kib / 1024)) MiB free, the run needs $((need_kib / 1024)) MiB"

base=$(pick_ports $((printers + 2))) || die "no block of free ports found"
http_port=$base
raw_ports=()
printer_names=()
for ((p = 0; p < printers; p++)); do
  raw_ports+=($((base + 1 + p)))
  if [ "$p" -eq 0 ]; then printer_names+=(Bench); else printer_names+=("Bench$((p + 1))"); fi
done
socat_port=$((base + printers + 1))

mkdir -p "$node_dir"
cp "$node_bin" "$node_dir/velora"
: >"$node_dir/.velora-portable"
{
  printf '{"httpPort":%d,"printers":[' "$http_port"
  for ((p = 0; p < printers; p++)); do
    [ "$p" -eq 0 ] || printf ','
    printf '{"name":"%s","localName":"%s","model":"PCL","port":%d,"enabled":true}' \
      "${printer_names[p]}" "${printer_names[p]}" "${raw_ports[p]}"
  done
  printf ']}\n'
} >"$node_dir/config.json"
{
  printf '{"printers":['
  for ((p = 0; p < printers; p++)); do
    [ "$p" -eq 0 ] || printf ','
    printf '{"name":"%s","driver":"PCL","port":"USB%03d"}' "${printer_names[p]}" $((p + 1))
  done
  printf ']}\n'
} >"$node_dir/sim.json"

(cd "$node_dir" && exec ./velora -headless -backend sim >stdout.log 2>&1) &
node_pid=$!
pids+=("$node_pid")
for ((i = 0; i < 1000; i++)); do
  ready=1
  for ((p = 0; p < printers; p++)); do
    grep -q -F "打印机「${printer_names[p]}」共享端口 ${raw_ports[p]} 已监听" "$node_dir"/logs/velora-*.log 2>/dev/null || ready=0
  done
  [ "$ready" = 0 ] || break
  kill -0 "$node_pid" 2>/dev/null || die "the node exited at start: $(tail -n 5 "$node_dir/stdout.log")"
  sleep 0.02
done
[ "$ready" = 1 ] || die "the node's RAW ports did not listen within 20 s"
# Let start-up work (web UI, first status polls) settle before the idle figure.
sleep 1
idle_kib=$(status_kib "$node_pid" VmRSS)

# p910nd serves port 9100+N for N in 0..9 and keeps a lock file in
# /var/lock/p910nd. Where that folder is missing (no init script made it) it
# runs in a private mount namespace with a temporary folder over /run/lock.
p910nd_port=
if ! command -v p910nd >/dev/null; then
  p910nd_skip="p910nd is not installed"
else
  for n in 9 8 7 6 5 4 3 2 1 0; do
    if ! port_in_use $((9100 + n)); then p910nd_port=$((9100 + n)); break; fi
  done
  if [ -z "$p910nd_port" ]; then
    p910nd_skip="ports 9100..9109 are all taken"
  else
    : >"$tmp/p910nd.prn"
    p910nd_args=(-d -f "$tmp/p910nd.prn" -i 127.0.0.1 $((p910nd_port - 9100)))
    if [ -d /var/lock/p910nd ] && [ -w /var/lock/p910nd ]; then
      p910nd "${p910nd_args[@]}" >"$tmp/p910nd.log" 2>&1 &
    else
      mkdir -p "$tmp/lock/p910nd"
      userns=()
      [ "$(id -u)" = 0 ] || userns=(-r)
      # shellcheck disable=SC2016  # expanded by the inner shell
      unshare -m "${userns[@]}" sh -c 'mount --bind "$1" "$2" && shift 2 && exec p910nd "$@"' sh \
        "$tmp/lock" "$(realpath /var/lock)" "${p910nd_args[@]}" >"$tmp/p910nd.log" 2>&1 &
    fi
    p910nd_pid=$!
    pids+=("$p910nd_pid")
    if ! wait_listen "$p910nd_port" "$p910nd_pid" 10; then
      p910nd_skip="p910nd did not start: $(tr '\n' ' ' <"$tmp/p910nd.log" | cut -c1-120)"
      stop_pid "$p910nd_pid"
      forget_pid "$p910nd_pid"
    fi
  fi
fi

# ---- the runs -----------------------------------------------------------------

fs_type=$(stat -f -c %T "$tmp")
echo "RAW intake benchmark: $rounds round(s); outputs on $(dirname "$tmp") ($fs_type); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  node pid $node_pid, RAW ports ${raw_ports[*]}; p910nd ${p910nd_port:-none}; socat $socat_port"

targets=(run_node_single run_p910nd_single run_socat_single run_socat_big_single)
for ((r = 0; r < rounds; r++)); do
  # The order turns each round so no target always runs first or last.
  for ((t = 0; t < ${#targets[@]}; t++)); do
    "${targets[(t + r) % ${#targets[@]}]}"
  done
  echo "  round $((r + 1)): single stream done"
done
hwm_single_kib=$(status_kib "$node_pid" VmHWM)
peak_single_kib=$((hwm_single_kib > sampled_peak_kib ? hwm_single_kib : sampled_peak_kib))

for ((r = 0; r < rounds; r++)); do
  run_node_multi
  echo "  round $((r + 1)): $clients clients done"
done
node_alive
hwm_kib=$(status_kib "$node_pid" VmHWM)
after_kib=$(status_kib "$node_pid" VmRSS)
peak_kib=$((hwm_kib > sampled_peak_kib ? hwm_kib : sampled_peak_kib))

# ---- the table ----------------------------------------------------------------

read -r node_med node_min node_max <<<"$(stats "${node_single[@]}")"
read -r socat_med socat_min socat_max <<<"$(stats "${socat_single[@]}")"
read -r big_med big_min big_max <<<"$(stats "${socat_big_single[@]}")"
read -r multi_med multi_min multi_max <<<"$(stats "${node_multi[@]}")"
if [ -z "$p910nd_skip" ]; then
  read -r p9_med p9_min p9_max <<<"$(stats "${p910nd_single[@]}")"
fi

echo
printf '%-52s %10s   %s\n' "RAW intake" "MiB/s" "(median; min..max of $rounds)"
row "node, 1 stream of $single_mib MiB" "$node_med" "$node_min..$node_max"
if [ -z "$p910nd_skip" ]; then
  row "p910nd -f FILE, 1 stream" "$p9_med" "$p9_min..$p9_max"
else
  row "p910nd -f FILE, 1 stream" "n/a" "$p910nd_skip"
fi
row "socat -u TCP-LISTEN OPEN:FILE, 1 stream" "$socat_med" "$socat_min..$socat_max"
row "socat -b 262144 (node's chunk size), 1 stream" "$big_med" "$big_min..$big_max"
row "node, $clients clients x $client_mib MiB on $printers printers" "$multi_med" "$multi_min..$multi_max (aggregate)"
echo
printf '%-52s %10s   %s\n' "ratio" "" "goal"
row "node / socat" "$(ratio "$node_med" "$socat_med")" ">= 0.90"
if [ -z "$p910nd_skip" ]; then
  row "node / p910nd" "$(ratio "$node_med" "$p9_med")" ">= 1.00"
else
  row "node / p910nd" "n/a" ">= 1.00"
fi
row "node / socat -b 262144" "$(ratio "$node_med" "$big_med")" "(for information)"
row "node $clients clients / node 1 stream" "$(ratio "$multi_med" "$node_med")" ">= 1.00"
echo
above_kib=$((peak_kib - idle_kib))
per_conn_kib=$(awk -v a="$above_kib" -v c="$clients" 'BEGIN { printf "%.0f", a / c }')
printf '%-52s %10s\n' "node RSS" "KiB"
row "idle, after start" "$idle_kib" ""
row "peak, single stream (VmHWM or sampled)" "$peak_single_kib" "$((peak_single_kib - idle_kib)) above idle"
row "peak, whole run (VmHWM $hwm_kib, sampled $sampled_peak_kib)" "$peak_kib" "$above_kib above idle"
row "peak above idle per connection ($clients at once)" "$per_conn_kib" "budget $budget_kib_per_conn per connection, $((budget_kib_per_conn * clients)) for $clients"
row "resident after the runs, connections closed" "$after_kib" "$((after_kib - idle_kib)) above idle"
