#!/usr/bin/env bash
# Memory per connection: resident memory of a fresh service, then with 10,000 keep-alive
# connections left idle after one atomize request each (fallback path). Read within the 10 s
# idle window, before the service closes them. Prints key=value lines.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_need_binaries

conns="${BENCH_IDLE_CONNS:-10000}"
start_zedored "$BENCH_CORES_2"
sleep 0.5
fresh_rss="$(vm_kib "$SVC_PID" VmRSS)"

fifo="$BENCH_TMP/burst.ctl"
out="$BENCH_TMP/burst.out"
mkfifo "$fifo"
taskset -c "$BENCH_BURST_CORE" "$BENCH_BIN/bench/burst" --port "$SVC_PORT" --connections "$conns" \
  --path /v1/atomize --body "$BENCH_TICKETS/small.json" --idle --timeout 8 <"$fifo" >"$out" &
burst_pid=$!
BENCH_PIDS+=("$burst_pid")
exec 7>"$fifo"  # opening the write end lets the burst start; closing it ends the hold
start=$SECONDS
for _ in $(seq 1 200); do
  grep -q idle-ready "$out" && break
  sleep 0.05
done
sleep 0.2  # let the sessions settle into their idle wait
with_rss="$(vm_kib "$SVC_PID" VmRSS)"
held_s=$((SECONDS - start))
exec 7>&-
wait "$burst_pid" || true

tr ' ' '\n' <"$out" | sed 's/^/burst_/'
echo "connections=$conns"
echo "fresh_rss_kib=$fresh_rss"
echo "with_rss_kib=$with_rss"
echo "held_s=$held_s"
echo "per_conn_bytes=$(awk -v a="$fresh_rss" -v b="$with_rss" -v n="$conns" \
  'BEGIN { printf "%.0f", (b - a) * 1024 / n }')"
