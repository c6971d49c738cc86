#!/usr/bin/env bash
# Model-path scale: 10,000 planning requests in flight at once against the mock provider, which
# holds every call for 2 s. Prints key=value lines (run.sh formats them); run after the bench
# preset is built, or it builds it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_need_binaries

requests="${BENCH_BURST:-10000}"
delay_ms="${BENCH_DELAY_MS:-2000}"
model="bench-model-scale"

start_mock "$BENCH_AUX_CORE"
# Four tasks fit small.json's 3..7 bounds; recording off so the mock keeps no request bodies.
answer='{\"tasks\":[{\"title\":\"Storage\",\"description\":\"Key store\",\"effortCoefficient\":2},{\"title\":\"Handler\",\"description\":\"Header\",\"effortCoefficient\":1},{\"title\":\"Expiry\",\"description\":\"TTL\",\"effortCoefficient\":1},{\"title\":\"Tests\",\"description\":\"Replay\",\"effortCoefficient\":1}],\"notes\":\"mock\"}'
curl -sf "http://127.0.0.1:$MOCK_PORT/_mock/script" \
  -d "{\"record\":false,\"answers\":[{\"status\":200,\"delayMs\":$delay_ms,\"text\":\"$answer\"}]}" \
  >/dev/null

start_zedored "$BENCH_CORES_2" ANTHROPIC_API_KEY=bench-key ANTHROPIC_MODEL="$model" \
  ANTHROPIC_OPENAI_BASE_URL="http://127.0.0.1:$MOCK_PORT/v1"
sleep 0.5
cpu_before="$(cpu_seconds "$SVC_PID")"

log "model path: $requests requests at once, provider delay ${delay_ms} ms"
result="$(taskset -c "$BENCH_BURST_CORE" "$BENCH_BIN/bench/burst" --port "$SVC_PORT" \
  --connections "$requests" --path /v1/atomize --body "$BENCH_TICKETS/small.json" \
  --model "$model" --timeout 60)"

cpu_after="$(cpu_seconds "$SVC_PID")"
hwm="$(vm_kib "$SVC_PID" VmHWM)"
stats="$(curl -sf "http://127.0.0.1:$MOCK_PORT/_mock/stats")"

echo "$result" | tr ' ' '\n' | sed 's/^/burst_/'
echo "requests=$requests"
echo "delay_ms=$delay_ms"
echo "service_cores=$BENCH_CORES_2"
echo "peak_rss_kib=$hwm"
echo "cpu_s=$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { printf "%.2f", b - a }')"
echo "mock_stats=$stats"
echo "open_file_limit=$(ulimit -n)"
# Why any request fell back: the service logs a warning per failed model call.
echo "service_warnings=$(grep -c '"level":"WARN"' "$SVC_LOG" || true)"
grep -m1 '"level":"WARN"' "$SVC_LOG" | cut -c1-300 | sed "s/^/warning_sample=/" || true
