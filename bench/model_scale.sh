#!/usr/bin/env bash
# Model-path scale: many planning requests in flight at once against the mock provider, which
# holds every call for BENCH_DELAY_MS. Prints key=value lines (run.sh formats them); run after
# the bench preset is built, or it builds it.
#
# BENCH_MODEL_MODE picks how the provider is reached:
#   plain      HTTP/1.1 straight to the mock (default)
#   tls        HTTPS + HTTP/2 through an nginx edge in front of the mock, CA trusted via SSL_CERT_FILE
#   tls11      the same edge speaking HTTP/1.1 only (EDGE_HTTP2=off): a connection and a
#              handshake per call in flight
#   untrusted  the same edge presenting a certificate nobody trusts: every call must fall back
#   outage     the provider black-holed (SYNs dropped): BENCH_OUTAGE_BURST requests at once, then
#              BENCH_OUTAGE_RATE per second for BENCH_OUTAGE_SECONDS, once without the circuit
#              breaker and once with LLM_BREAKER_FAILURES=5; prints a markdown table instead
#   second     a first model whose provider answers every call 500 at once and a healthy second
#              model (LLM_FALLBACK_MODEL) on a mock of its own that holds each call BENCH_DELAY_MS:
#              BENCH_SECOND_BURST (2000) requests at once, under BENCH_PLAN_TIMEOUT (10s); every
#              plan must come from the second model within the bound
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_need_binaries

# BENCH_BASELINE=path/to/zedored: that build and this one in turn, BENCH_ROUNDS times each
# (default 2), the baseline's lines prefixed "baseline_", then the ratios of the fastest runs.
if [ -n "${BENCH_BASELINE:-}" ]; then
  [ -x "$BENCH_BASELINE" ] || { log "BENCH_BASELINE is not an executable: $BENCH_BASELINE"; exit 1; }
  declare -A best
  for round in $(seq 1 "${BENCH_ROUNDS:-2}"); do
    for side in baseline this; do
      log "round $round, $side build"
      bin="${BENCH_SVC_BIN:-}"
      [ "$side" = baseline ] && bin="$BENCH_BASELINE"
      out="$(BENCH_BASELINE= BENCH_SVC_BIN="$bin" bash "$0")"
      wall="$(sed -n 's/^burst_wall_ms=//p' <<<"$out")"
      if [ -z "${best[$side]:-}" ] ||
        awk -v a="$wall" -v b="$(sed -n 's/^burst_wall_ms=//p' <<<"${best[$side]}")" 'BEGIN { exit !(a < b) }'; then
        best[$side]="$out"
      fi
    done
  done
  sed 's/^/baseline_/' <<<"${best[baseline]}"
  echo "${best[this]}"
  field() { sed -n "s/^$2=//p" <<<"${best[$1]}"; }
  ratio_of() { awk -v a="$(field this "$1")" -v b="$(field baseline "$1")" 'BEGIN { printf "%.2f", a / b }'; }
  echo "wall_ratio=$(ratio_of burst_wall_ms)"
  echo "bytes_per_call_ratio=$(ratio_of bytes_per_call_in_flight)"
  echo "cpu_ratio=$(ratio_of cpu_s)"
  exit 0
fi

requests="${BENCH_BURST:-10000}"
delay_ms="${BENCH_DELAY_MS:-2000}"
mode="${BENCH_MODEL_MODE:-plain}"
model="bench-model-scale"

if [ "$mode" = outage ]; then
  burst_n="${BENCH_OUTAGE_BURST:-2000}"
  rate="${BENCH_OUTAGE_RATE:-100}"
  secs="${BENCH_OUTAGE_SECONDS:-30}"
  # Each call waits out the connect bound: shorter than the default keeps the run short, and the
  # breaker's figures do not depend on it.
  connect="${BENCH_OUTAGE_CONNECT_TIMEOUT:-5s}"
  hole_out="$BENCH_TMP/hole.out"
  taskset -c "$BENCH_AUX_CORE" "$BENCH_BIN/tools/mock-llm/mock-llm" --black-hole --port 0 \
    >"$hole_out" 2>&1 &
  BENCH_PIDS+=("$!")
  line="$(wait_for_line "$hole_out" 'black hole listening on port [0-9]+')" || { log "no black hole"; exit 1; }
  hole="${line##* }"
  declare -A row
  for breaker in off on; do
    extra=()
    [ "$breaker" = on ] && extra=(LLM_BREAKER_FAILURES=5)
    start_zedored "$BENCH_CORES_2" ANTHROPIC_API_KEY=bench-key ANTHROPIC_MODEL="$model" \
      ANTHROPIC_OPENAI_BASE_URL="http://127.0.0.1:$hole/v1" \
      ZEDORED_PROVIDER_CONNECT_TIMEOUT="$connect" "${extra[@]}"
    sleep 0.5
    cpu_before="$(cpu_seconds "$SVC_PID")"
    log "outage, breaker $breaker: $burst_n requests at once"
    first="$(taskset -c "$BENCH_BURST_CORE" "$BENCH_BIN/bench/burst" --port "$SVC_PORT" \
      --connections "$burst_n" --path /v1/atomize --body "$BENCH_TICKETS/small.json" \
      --model "$model" --timeout 120)"
    log "outage, breaker $breaker: $rate per second for $secs s"
    then_="$(taskset -c "$BENCH_BURST_CORE" "$BENCH_BIN/bench/burst" --port "$SVC_PORT" \
      --rate "$rate" --duration "$secs" --path /v1/atomize --body "$BENCH_TICKETS/small.json" \
      --model "$model" --timeout 120)"
    cpu_after="$(cpu_seconds "$SVC_PID")"
    hwm="$(vm_kib "$SVC_PID" VmHWM)"
    get() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }
    answered=$(($(get "$first" status200) + $(get "$then_" status200)))
    model_n=$(($(get "$first" model) + $(get "$then_" model)))
    row[$breaker]="| $breaker | $(get "$first" p50_ms) / $(get "$first" p99_ms) | $(get "$then_" p50_ms) / $(get "$then_" p99_ms) | $answered of $((burst_n + $(get "$then_" requests))) | $((answered - model_n)) | $(kib_to_mib "$hwm") | $(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { printf "%.2f", b - a }') | $(grep -c 'circuit breaker' "$SVC_ERR" || true) |"
    stop_pid "$SVC_PID"
  done
  echo "Provider black-holed (SYNs dropped), ZEDORED_PROVIDER_CONNECT_TIMEOUT=$connect; $burst_n atomize requests at once, then $rate per second for $secs s; service on cores $BENCH_CORES_2:"
  echo
  echo "| breaker | at once: p50 / p99 ms | steady: p50 / p99 ms | HTTP 200 | fallback | peak RSS MiB | CPU s | breaker lines |"
  echo "|---|---|---|---|---|---|---|---|"
  echo "${row[off]}"
  echo "${row[on]}"
  exit 0
fi

if [ "$mode" = second ]; then
  burst_n="${BENCH_SECOND_BURST:-2000}"
  bound="${BENCH_PLAN_TIMEOUT:-10s}"
  second_model="bench-second-model"
  start_mock "$BENCH_AUX_CORE"
  first_port="$MOCK_PORT"
  curl -sf "http://127.0.0.1:$first_port/_mock/script" \
    -d '{"record":false,"answers":[{"status":500,"body":"down"}]}' >/dev/null
  start_mock "$BENCH_AUX_CORE"
  second_port="$MOCK_PORT"
  answer='{\"tasks\":[{\"title\":\"Storage\",\"effortCoefficient\":2},{\"title\":\"Handler\",\"effortCoefficient\":1},{\"title\":\"Expiry\",\"effortCoefficient\":1}],\"notes\":\"second\"}'
  curl -sf "http://127.0.0.1:$second_port/_mock/script" \
    -d "{\"record\":false,\"answers\":[{\"status\":200,\"delayMs\":$delay_ms,\"text\":\"$answer\"}]}" \
    >/dev/null
  start_zedored "$BENCH_CORES_2" ANTHROPIC_API_KEY=bench-key ANTHROPIC_MODEL="$model" \
    ANTHROPIC_OPENAI_BASE_URL="http://127.0.0.1:$first_port/v1" \
    LLM_FALLBACK_MODEL="$second_model" LLM_FALLBACK_BASE_URL="http://127.0.0.1:$second_port/v1" \
    ZEDORED_PLAN_TIMEOUT="$bound" ${BENCH_MAX_IN_FLIGHT:+LLM_MAX_IN_FLIGHT=$BENCH_MAX_IN_FLIGHT}
  sleep 0.5
  cpu_before="$(cpu_seconds "$SVC_PID")"
  rss_before="$(vm_kib "$SVC_PID" VmRSS)"
  log "second model: $burst_n requests at once, first model failing, second delaying ${delay_ms} ms"
  result="$(taskset -c "$BENCH_BURST_CORE" "$BENCH_BIN/bench/burst" --port "$SVC_PORT" \
    --connections "$burst_n" --path /v1/atomize --body "$BENCH_TICKETS/small.json" \
    --model "$second_model" --timeout 60)"
  cpu_after="$(cpu_seconds "$SVC_PID")"
  hwm="$(vm_kib "$SVC_PID" VmHWM)"
  echo "$result" | tr ' ' '\n' | sed 's/^/burst_/'
  get() { tr ' ' '\n' <<<"$result" | sed -n "s/^$1=//p"; }
  echo "mode=$mode"
  echo "requests=$burst_n"
  echo "delay_ms=$delay_ms"
  echo "plan_timeout=$bound"
  echo "service_cores=$BENCH_CORES_2"
  echo "first_mock_stats=$(curl -sf "http://127.0.0.1:$first_port/_mock/stats")"
  echo "second_mock_stats=$(curl -sf "http://127.0.0.1:$second_port/_mock/stats")"
  echo "peak_rss_kib=$hwm"
  echo "idle_rss_kib=$rss_before"
  echo "cpu_s=$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { printf "%.2f", b - a }')"
  bound_ms="$(sed -E 's/^([0-9]+)s$/\1000/; s/^([0-9]+)ms$/\1/' <<<"$bound")"
  within="$(awk -v m="$(get max_ms)" -v b="$bound_ms" 'BEGIN { print (m <= b) ? "yes" : "no" }')"
  echo "all_from_second_model=$([ "$(get model)" = "$burst_n" ] && echo yes || echo no)"
  echo "slowest_within_plan_bound=$within"
  echo "service_warnings=$(grep -c '"level":"WARN"' "$SVC_LOG" || true)"
  exit 0
fi

start_mock "$BENCH_AUX_CORE"
# Four tasks fit small.json's 3..7 bounds; recording off so the mock keeps no request bodies.
answer='{\"tasks\":[{\"title\":\"Storage\",\"description\":\"Key store\",\"effortCoefficient\":2},{\"title\":\"Handler\",\"description\":\"Header\",\"effortCoefficient\":1},{\"title\":\"Expiry\",\"description\":\"TTL\",\"effortCoefficient\":1},{\"title\":\"Tests\",\"description\":\"Replay\",\"effortCoefficient\":1}],\"notes\":\"mock\"}'
# BENCH_REPLY_PAD=BYTES pads every answer with spaces to that size, BENCH_REPLY_TAIL_MS holds its
# last bytes back that long: large replies all being read at once.
shape="${BENCH_REPLY_PAD:+,\"padTo\":$BENCH_REPLY_PAD}${BENCH_REPLY_TAIL_MS:+,\"tailDelayMs\":$BENCH_REPLY_TAIL_MS}"
curl -sf "http://127.0.0.1:$MOCK_PORT/_mock/script" \
  -d "{\"record\":false,\"answers\":[{\"status\":200,\"delayMs\":$delay_ms,\"text\":\"$answer\"$shape}]}" \
  >/dev/null

base="http://127.0.0.1:$MOCK_PORT/v1"
trust=()
if [ "$mode" != plain ]; then
  edge_http2=on
  [ "$mode" = tls11 ] && edge_http2=off
  EDGE_HTTP2="$edge_http2" start_edge "$BENCH_EDGE_CORES" "$MOCK_PORT"
  port="$EDGE_GOOD"
  [ "$mode" = untrusted ] && port="$EDGE_UNTRUSTED"
  base="https://localhost:$port/v1"
  if [ "${BENCH_TRUST:-env}" = system ]; then
    # The production default: the test CA added to the system store (needs root), removed on exit.
    install -m 644 "$EDGE_CA" /usr/local/share/ca-certificates/zedored-bench-ca.crt
    update-ca-certificates >/dev/null 2>&1
    trap 'rm -f /usr/local/share/ca-certificates/zedored-bench-ca.crt; update-ca-certificates --fresh >/dev/null 2>&1; bench_cleanup' EXIT
  else
    trust=(SSL_CERT_FILE="$EDGE_CA")
  fi
fi

start_zedored "$BENCH_CORES_2" ANTHROPIC_API_KEY=bench-key ANTHROPIC_MODEL="$model" \
  ANTHROPIC_OPENAI_BASE_URL="$base" "${trust[@]}" ${BENCH_STREAMS:+LLM_STREAMS_PER_CONNECTION=$BENCH_STREAMS} \
  ${BENCH_MAX_IN_FLIGHT:+LLM_MAX_IN_FLIGHT=$BENCH_MAX_IN_FLIGHT} \
  ${BENCH_PROVIDER_TIMEOUT:+ZEDORED_PROVIDER_TIMEOUT=$BENCH_PROVIDER_TIMEOUT} \
  ${BENCH_REPLY_BUDGET:+LLM_REPLY_BUDGET=$BENCH_REPLY_BUDGET}
sleep 0.5
cpu_before="$(cpu_seconds "$SVC_PID")"
rss_before="$(vm_kib "$SVC_PID" VmRSS)"

log "model path ($mode): $requests requests at once, provider delay ${delay_ms} ms"
# BENCH_PERF=FILE: a perf profile of the service over the burst (perf report -i FILE).
if [ -n "${BENCH_PERF:-}" ]; then
  if [ -n "${BENCH_PERF_STAT:-}" ]; then
    perf stat -e "$BENCH_PERF_STAT" -p "$SVC_PID" -o "$BENCH_PERF" >/dev/null 2>&1 &
  else
    perf record -F 2000 ${BENCH_PERF_CALLGRAPH:--g} -p "$SVC_PID" -o "$BENCH_PERF" >/dev/null 2>&1 &
  fi
  perf_pid=$!
  sleep 0.3
fi
result="$(taskset -c "$BENCH_BURST_CORE" "$BENCH_BIN/bench/burst" --port "$SVC_PORT" \
  --connections "$requests" --path /v1/atomize --body "$BENCH_TICKETS/small.json" \
  --model "$model" --timeout 60)"

cpu_after="$(cpu_seconds "$SVC_PID")"
hwm="$(vm_kib "$SVC_PID" VmHWM)"
if [ -n "${BENCH_PERF:-}" ]; then
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
fi
stats="$(curl -sf "http://127.0.0.1:$MOCK_PORT/_mock/stats")"
provider_fds="$(provider_sockets "$SVC_PID" "${EDGE_GOOD:-$MOCK_PORT}")"

echo "$result" | tr ' ' '\n' | sed 's/^/burst_/'
echo "mode=$mode"
echo "requests=$requests"
echo "delay_ms=$delay_ms"
echo "service_cores=$BENCH_CORES_2"
echo "peak_rss_kib=$hwm"
echo "idle_rss_kib=$rss_before"
# What each call in flight adds to the resident set, its client's connection included.
echo "bytes_per_call_in_flight=$(( (hwm - rss_before) * 1024 / requests ))"
echo "cpu_s=$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { printf "%.2f", b - a }')"
echo "provider_connections_open=$provider_fds"
if [ "$mode" = tls ] || [ "$mode" = tls11 ]; then
  # Distinct client connections nginx saw, and over which protocol.
  echo "edge_connections=$(awk '$1 == '"$EDGE_GOOD"' { print $3 }' "$EDGE_DIR/access.log" | sort -u | wc -l)"
  echo "edge_protocols=$(awk '$1 == '"$EDGE_GOOD"' { print $2 }' "$EDGE_DIR/access.log" | sort | uniq -c | awk '{ printf "%s:%s ", $2, $1 }')"
fi
echo "mock_stats=$stats"
echo "open_file_limit=$(ulimit -n)"
# Why any request fell back: the service logs a warning per failed model call.
echo "service_warnings=$(grep -c '"level":"WARN"' "$SVC_LOG" || true)"
grep -m1 '"level":"WARN"' "$SVC_LOG" | sed "s/^/warning_sample=/" || true
if [ -n "${BENCH_HEAPTRACK:-}" ]; then
  stop_pid "$SVC_PID"
  wait "$HEAP_WRAPPER_PID" 2>/dev/null || true
  profile="$(ls "$BENCH_HEAPTRACK"*.zst 2>/dev/null | head -1)"
  echo "heap_profile=$profile"
  # The largest consumers at the peak, when all calls were in flight: divide by the request
  # count for bytes per call.
  echo "heap_breakdown_command=heaptrack_print --print-peaks 1 --print-allocators 0 --print-temporary 0 --print-leaks 0 --peak-limit 40 $profile"
fi
