#!/usr/bin/env bash
# What the request log costs: POST /v1/atomize with small.json (64 connections, fallback path)
# with ACCESS_LOG=on, for two builds of the service side by side on the same cores, rounds
# interleaved, best round kept. Standard output goes through a pipe to cat, as to a log shipper
# that keeps up; the dropped-lines counter shows whether the logger kept up too.
#   bash bench/log_cost.sh BEFORE_BINARY [AFTER_BINARY]
# AFTER_BINARY defaults to the bench preset's build. BENCH_DURATION (10) and BENCH_ROUNDS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
before="${1:?usage: bench/log_cost.sh BEFORE_BINARY [AFTER_BINARY]}"
source bench/lib.sh
bench_need_binaries  # the default after-build and the tickets
after="${2:-$BENCH_BIN/services/zedored/zedored}"
duration="${BENCH_DURATION:-10}"
rounds="${BENCH_ROUNDS:-3}"
small="$BENCH_TICKETS/small.json"
lua="$BENCH_TMP/post.lua"
cat >"$lua" <<L
local f = assert(io.open("$small", "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
L
fifo="$BENCH_TMP/log.fifo"
mkfifo "$fifo"

# run BINARY CORES: sets RPS, P99 and DROPPED.
run() {
  local err="$BENCH_TMP/svc.$RANDOM.err"
  cat "$fifo" >/dev/null &
  local reader=$!
  BENCH_PIDS+=("$reader")
  ACCESS_LOG=on PORT=0 METRICS_PORT=0 ANTHROPIC_API_KEY= taskset -c "$2" "$1" >"$fifo" 2>"$err" &
  local svc=$!
  BENCH_PIDS+=("$svc")
  local port mport out
  port="$(wait_for_line "$err" 'serving on port [0-9]+')"
  port="${port##* }"
  mport="$(wait_for_line "$err" 'metrics on port [0-9]+')"
  mport="${mport##* }"
  taskset -c "$BENCH_LOAD_CORES" wrk -t2 -c64 -d2s -s "$lua" "http://127.0.0.1:$port/v1/atomize" >/dev/null
  out="$(taskset -c "$BENCH_LOAD_CORES" wrk -t2 -c64 -d"${duration}s" --latency -s "$lua" \
    "http://127.0.0.1:$port/v1/atomize")"
  RPS="$(awk '/Requests\/sec/ { printf "%d", $2 }' <<<"$out")"
  P99="$(awk '$1 == "99%" { print $2 }' <<<"$out")"
  DROPPED="$(curl -s "http://127.0.0.1:$mport/metrics" |
    awk '/^zedored_log_lines_dropped_total/ { print $2 }')"
  stop_pid "$svc"
  wait "$reader" 2>/dev/null || true
}

declare -A best p99 dropped
for _ in $(seq 1 "$rounds"); do
  for cores in "$BENCH_CORES_1" "$BENCH_CORES_2"; do
    for build in before after; do
      bin="$before"
      [ "$build" = after ] && bin="$after"
      run "$bin" "$cores"
      log "$build on $cores: $RPS req/s, p99 $P99, dropped ${DROPPED:-none counted}"
      if [ "$RPS" -gt "${best[$build,$cores]:-0}" ]; then
        best[$build,$cores]="$RPS"
        p99[$build,$cores]="$P99"
      fi
      dropped[$build,$cores]="${DROPPED:--}"
    done
  done
done
echo "| cores | before req/s | after req/s | after / before | p99 before | p99 after | lines dropped after |"
echo "|---|---|---|---|---|---|---|"
for cores in "$BENCH_CORES_1" "$BENCH_CORES_2"; do
  ratio="$(awk -v a="${best[after,$cores]}" -v b="${best[before,$cores]}" 'BEGIN { printf "%.2f", a / b }')"
  echo "| $cores | ${best[before,$cores]} | ${best[after,$cores]} | $ratio | ${p99[before,$cores]} | ${p99[after,$cores]} | ${dropped[after,$cores]} |"
done
