#!/usr/bin/env bash
# The shared plan cache against a local redis-server: cache hits per second on 1 core beside the
# deterministic plan of the same ticket and beside redis-benchmark's GETs of a value the size of
# the reply, a hit's p99, a burst of identical requests while the provider holds each call, and
# what a store that is down costs a request. Prints a markdown summary; run after the bench
# preset is built, or it builds it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_need_binaries
command -v wrk >/dev/null || { log "wrk is missing (scripts/install-deps.sh wrk)"; exit 1; }

duration="${BENCH_DURATION:-10}"
conns="${BENCH_CONNECTIONS:-64}"
burst_n="${BENCH_BURST:-10000}"
small="$BENCH_TICKETS/small.json"
model="bench-cache"
password="bench-store-pw"

lua="$BENCH_TMP/post.lua"
cat >"$lua" <<LUA
local f = assert(io.open("$small", "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
LUA

# redis-server and the mock get cores of their own, apart from the load, when there are enough.
store_core="$BENCH_AUX_CORE"
mock_core="$BENCH_AUX_CORE"
load_cores="$BENCH_LOAD_CORES"
if [ "$BENCH_NCPU" -ge 6 ]; then
  store_core="${BENCH_CPUS[$((BENCH_NCPU - 1))]}"
  mock_core="${BENCH_CPUS[$((BENCH_NCPU - 2))]}"
  load_cores="$(IFS=,; echo "${BENCH_CPUS[*]:2:$((BENCH_NCPU - 4))}")"
fi

# A free loopback port for redis-server, which cannot pick one itself.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
redis_port="$(free_port)"
taskset -c "$store_core" redis-server --port "$redis_port" --bind 127.0.0.1 --requirepass "$password" \
  --save "" --appendonly no --dir "$BENCH_TMP" --logfile "$BENCH_TMP/redis.log" >/dev/null 2>&1 &
BENCH_PIDS+=("$!")
wait_for_line "$BENCH_TMP/redis.log" 'Ready to accept connections' >/dev/null || { log "redis-server did not start"; exit 1; }
cli() { redis-cli -p "$redis_port" -a "$password" --no-auth-warning "$@"; }
store_url="redis://:$password@127.0.0.1:$redis_port"

start_mock "$mock_core"
answer='{\"tasks\":[{\"title\":\"Storage\",\"description\":\"Key store\",\"effortCoefficient\":2},{\"title\":\"Handler\",\"description\":\"Header\",\"effortCoefficient\":1},{\"title\":\"Expiry\",\"description\":\"TTL\",\"effortCoefficient\":1},{\"title\":\"Tests\",\"description\":\"Replay\",\"effortCoefficient\":1}],\"notes\":\"mock\"}'
mock_script() {
  curl -sf "http://127.0.0.1:$MOCK_PORT/_mock/script" \
    -d "{\"record\":false,\"answers\":[{\"status\":200,\"delayMs\":$1,\"text\":\"$answer\"}]}" >/dev/null
}
mock_received() { curl -sf "http://127.0.0.1:$MOCK_PORT/_mock/stats" | jq .received; }
keyed=(ANTHROPIC_API_KEY=bench-key ANTHROPIC_MODEL="$model" ANTHROPIC_OPENAI_BASE_URL="http://127.0.0.1:$MOCK_PORT/v1")

# wrk on the load cores: "rps p50_ms p99_ms".
run_wrk() {
  local out threads="${BENCH_WRK_THREADS:-2}"
  [ "$1" -lt "$threads" ] && threads="$1"
  out="$(taskset -c "$load_cores" wrk -t"$threads" -c"$1" -d"${duration}s" --latency -s "$lua" \
    "http://127.0.0.1:$SVC_PORT/v1/atomize")"
  local rps p50 p99
  rps="$(awk '/^Requests\/sec/ { printf "%.0f", $2 }' <<<"$out")"
  p50="$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")"
  p99="$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
  if grep -q 'Non-2xx' <<<"$out"; then log "non-2xx replies: $(grep Non-2xx <<<"$out")"; fi
  echo "$rps $p50 $p99"
}
to_ms() {
  awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; printf "%.2f", n }'
}
wait_up() {
  local i
  for i in $(seq 1 200); do
    curl -sf "http://127.0.0.1:$1/metrics" | grep -q '^zedored_cache_up 1' && return 0
    sleep 0.05
  done
  log "the store connections did not come up"
  exit 1
}
metrics_port() { sed -n 's/.*metrics on port \([0-9]*\).*/\1/p' "$SVC_ERR"; }

log "deterministic plan, 1 core"
start_zedored "$BENCH_CORES_1"
read -r det_rps det_p50 det_p99 <<<"$(run_wrk "$conns")"
stop_pid "$SVC_PID"

log "cache hits, 1 core"
mock_script 0
start_zedored "$BENCH_CORES_1" "${keyed[@]}" ZEDORED_CACHE_URL="$store_url" METRICS_PORT=0
wait_for_line "$SVC_ERR" 'metrics on port' >/dev/null
wait_up "$(metrics_port)"
curl -sf "http://127.0.0.1:$SVC_PORT/v1/atomize" --data-binary "@$small" -o "$BENCH_TMP/reply.json" -D "$BENCH_TMP/reply.head"
grep -qi '^cache-status: zedored; fwd=miss; stored' "$BENCH_TMP/reply.head" || { log "not stored: $(cat "$BENCH_TMP/reply.head")"; exit 1; }
read -r hit_rps hit_p50 hit_p99 <<<"$(run_wrk "$conns")"
hit_calls="$(mock_received)"
key="$(cli --scan --pattern 'zedored:plan:*' | head -1)"
entry_bytes="$(cli MEMORY USAGE "$key")"
stop_pid "$SVC_PID"
reply_bytes="$(wc -c <"$BENCH_TMP/reply.json")"

log "redis-benchmark: GET of a ${reply_bytes}-byte value"
cli SET benchvalue "$(head -c "$reply_bytes" /dev/zero | tr '\0' x)" >/dev/null
rb="$(taskset -c "$load_cores" redis-benchmark -p "$redis_port" -a "$password" -t get -d "$reply_bytes" \
  -n "${BENCH_REDIS_REQUESTS:-400000}" -c "$conns" --csv 2>/dev/null | awk -F'","' '/"GET"/ { gsub(/"/, "", $2); printf "%.0f", $2 }')"




log "burst: $burst_n identical requests at once, the provider holding each call 2 s"
cli FLUSHALL >/dev/null
mock_script 2000
start_zedored "$BENCH_CORES_1" "${keyed[@]}" ZEDORED_CACHE_URL="$store_url" ZEDORED_LOOPS=1 METRICS_PORT=0
wait_for_line "$SVC_ERR" 'metrics on port' >/dev/null
wait_up "$(metrics_port)"
burst="$(taskset -c "$BENCH_BURST_CORE" "$BENCH_BIN/bench/burst" --port "$SVC_PORT" \
  --connections "$burst_n" --path /v1/atomize --body "$small" --model "$model" --timeout 120)"
burst_calls="$(mock_received)"
stop_pid "$SVC_PID"
get() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# One connection: requests one after another, so no two identical misses share a model call.
log "store down: the model path with and without a store that refuses connections"
mock_script 0
start_zedored "$BENCH_CORES_1" "${keyed[@]}"
read -r none_rps none_p50 none_p99 <<<"$(run_wrk 1)"
stop_pid "$SVC_PID"
start_zedored "$BENCH_CORES_1" "${keyed[@]}" ZEDORED_CACHE_URL="redis://:$password@127.0.0.1:$(free_port)"
read -r down_rps down_p50 down_p99 <<<"$(run_wrk 1)"
stop_pid "$SVC_PID"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "Shared plan cache, service on core $BENCH_CORES_1, redis-server on $store_core, the mock on $mock_core, load on $load_cores; small.json, $conns connections, ${duration} s per run."
[ -n "$BENCH_SHARED_NOTE" ] && echo "Note: $BENCH_SHARED_NOTE."
echo
echo "| case | req/s | p50 ms | p99 ms |"
echo "|---|---|---|---|"
echo "| deterministic plan (no key, no cache) | $det_rps | $det_p50 | $det_p99 |"
echo "| cache hit (model path, every reply from the store) | $hit_rps | $hit_p50 | $hit_p99 |"
echo "| redis-benchmark GET, ${reply_bytes}-byte value, same server | $rb | | |"
echo "| model path, no store (mock answering at once, 1 connection) | $none_rps | $none_p50 | $none_p99 |"
echo "| model path, store down (refused), 1 connection | $down_rps | $down_p50 | $down_p99 |"
echo
echo "- cache hits / deterministic plans: $(ratio "$hit_rps" "$det_rps"); cache hits / redis-benchmark GETs: $(ratio "$hit_rps" "$rb"); provider calls during the hit run: $((hit_calls - 1))"
echo "- store down / no store: $(ratio "$down_rps" "$none_rps") of the throughput, p50 $down_p50 ms against $none_p50 ms"
echo "- one entry: ${reply_bytes}-byte reply, $entry_bytes bytes in redis (MEMORY USAGE)"
echo "- burst of $burst_n identical requests, provider holding each call 2 s, ZEDORED_LOOPS=1: $(get "$burst" status200) answered 200, $(get "$burst" model) from the model, $burst_calls provider call(s), wall $(get "$burst" wall_ms) ms, p99 $(get "$burst" p99_ms) ms"
