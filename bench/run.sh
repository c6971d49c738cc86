#!/usr/bin/env bash
# The whole benchmark in one command: installs what is missing, builds the bench preset, measures
# the service beside an nginx reference on the same cores, the model path at scale, idle
# connections and the micro-benchmarks, and prints a markdown summary on standard output.
# Progress goes to standard error. BENCH_DURATION (seconds per wrk run, default 10) and
# BENCH_ROUNDS (runs per case, the best kept, default 2) trade time for steadiness.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh wrk nginx libbenchmark-dev jq curl openssl
log() { echo "bench: $*" >&2; }
log "building the bench preset"
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" >/dev/null
source bench/lib.sh

duration="${BENCH_DURATION:-10}"
# Which parts run, all by default: http (the throughput table), model (at scale), idle, micro.
parts=" ${BENCH_PARTS:-http model idle micro} "
part() { [[ "$parts" == *" $1 "* ]]; }
small="$BENCH_TICKETS/small.json"
large="$BENCH_TICKETS/large-1mib.json"
for f in "$small" "$large"; do
  [ -r "$f" ] || { log "missing ticket $f (set BENCH_TICKETS)"; exit 1; }
done
[ -n "$BENCH_SHARED_NOTE" ] && log "note: $BENCH_SHARED_NOTE"

# wrk posts a file through a Lua script.
post_script() {
  local lua="$BENCH_TMP/post.$RANDOM.lua"
  cat >"$lua" <<EOF
local f = assert(io.open("$1", "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
EOF
  echo "$lua"
}
small_lua="$(post_script "$small")"
large_lua="$(post_script "$large")"

# The service's reply to small.json, for nginx to serve as the same-bytes reference. nginx's
# workers run unprivileged, so the temp folder must let them in.
chmod 711 "$BENCH_TMP"
mkdir -p "$BENCH_TMP/nginx/www"
chmod 755 "$BENCH_TMP/nginx" "$BENCH_TMP/nginx/www"
start_zedored "$BENCH_CORES_1"
curl -sf "http://127.0.0.1:$SVC_PORT/v1/atomize" -H 'Content-Type: application/json' \
  --data-binary "@$small" -o "$BENCH_TMP/nginx/www/atomize.json"
curl -sf "http://127.0.0.1:$SVC_PORT/v1/atomize" -H 'Content-Type: application/json' \
  --data-binary "@$large" -o "$BENCH_TMP/nginx/www/atomize-large.json"
stop_pid "$SVC_PID"
chmod 644 "$BENCH_TMP/nginx/www/atomize.json" "$BENCH_TMP/nginx/www/atomize-large.json"

# wrk's latency figures carry their unit; the table wants milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.2f", n }'
}

# Enough load threads that a 2-core service, not wrk, is the limit: the service CPU column shows
# whether it was (near 100 % per core when it was).
load_count="$(tr ',' '\n' <<<"$BENCH_LOAD_CORES" | wc -l)"
wrk_threads="${BENCH_WRK_THREADS:-$((load_count < 8 ? load_count : 8))}"
[ "$wrk_threads" -ge 2 ] || wrk_threads=2

# CPU ticks (utime + stime) of the given processes together.
cpu_ticks() {
  local p t=0
  for p in "$@"; do
    t=$((t + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$t"
}

# run_wrk CONNS URL [LUA]: a short warm-up, then the measured run; sets RPS, P50, P99, ERRS and
# CPU (percent of one core used by the processes in MEASURE_PIDS during the measured run).
# Fails when wrk does, so the caller can say why and try once more.
run_wrk() {
  local conns="$1" url="$2" lua="${3:-}" out="$BENCH_TMP/wrk.out" t0 t1 started ended
  local args=(-t"$wrk_threads" -c"$conns" --latency --timeout 10s)
  [ -n "$lua" ] && args+=(-s "$lua")
  taskset -c "$BENCH_LOAD_CORES" wrk "${args[@]}" -d2s "$url" >/dev/null || return 1
  t0="$(cpu_ticks "${MEASURE_PIDS[@]}")"
  started="$(date +%s.%N)"
  taskset -c "$BENCH_LOAD_CORES" wrk "${args[@]}" -d"${duration}s" "$url" >"$out" || return 1
  ended="$(date +%s.%N)"
  t1="$(cpu_ticks "${MEASURE_PIDS[@]}")"
  CPU="$(awk -v a="$t0" -v b="$t1" -v s="$started" -v e="$ended" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f", (b - a) / hz / (e - s) * 100 }')"
  grep -q "^Requests/sec:" "$out" || return 1
  RPS="$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$out")"
  P50="$(to_ms "$(awk '$1 == "50%" { print $2 }' "$out")")"
  P99="$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")"
  ERRS="$(awk '/Non-2xx/ { e += $NF } /Socket errors/ { gsub(/,/, ""); e += $4 + $6 + $8 + $10 }
    END { print e + 0 }' "$out")"
}

# nginx with its own prefix on a free port, one worker per core pinned to the given cores; sets
# NGINX_PID and NGINX_PORT.
start_nginx() {
  local cores="$1" n prefix="$BENCH_TMP/nginx" masks="" c
  n="$(tr ',' '\n' <<<"$cores" | wc -l)"
  for c in ${cores//,/ }; do
    masks+=" 1$(printf '%*s' "$c" '' | tr ' ' 0)"
  done
  mkdir -p "$prefix/logs"
  for _ in 1 2 3 4 5; do
    NGINX_PORT="$(free_port)"
    cat >"$prefix/nginx.conf" <<EOF
worker_processes $n;
worker_cpu_affinity$masks;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  # The service keeps a connection for any number of requests; so does the reference.
  keepalive_requests 1000000;
  # The static reply is served the way nginx serves files best: cached descriptor, sendfile.
  open_file_cache max=16;
  sendfile on;
  client_max_body_size 8m;  # the 1 MiB ticket
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 '{"status":"ok"}'; }
    # The service's own reply to small.json as a static file: the same bytes both ways.
    location = /v1/atomize {
      root $prefix/www;
      try_files /atomize.json =404;
      error_page 405 =200 /atomize.json;
    }
    location = /atomize.json { root $prefix/www; }
    # The same for the 1 MiB ticket: nginx reads the body and answers with the same bytes.
    location = /v1/atomize-large {
      root $prefix/www;
      try_files /atomize-large.json =404;
      error_page 405 =200 /atomize-large.json;
    }
    location = /atomize-large.json { root $prefix/www; }
  }
}
EOF
    taskset -c "$cores" nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" \
      2>/dev/null &
    NGINX_PID=$!
    BENCH_PIDS+=("$NGINX_PID")
    for _ in $(seq 1 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null; then return 0; fi
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.05
    done
    stop_pid "$NGINX_PID"  # the port was taken after all: try another
  done
  log "nginx did not start: $(tail -3 "$prefix/logs/error.log" 2>/dev/null)"
  exit 1
}

# Peak resident memory of nginx: the master and its workers.
nginx_hwm_kib() {
  local total=0 p kids
  kids="$(cat "/proc/$NGINX_PID/task/$NGINX_PID/children" 2>/dev/null || true)"
  for p in "$NGINX_PID" $kids; do
    total=$((total + $(vm_kib "$p" VmHWM)))
  done
  echo "$total"
}

declare -A rps p50 p99 rss errs cpu
cases=(nginx nginx_small nginx_large healthz small large)
declare -A label=(
  [nginx]="nginx reference, fixed \`{\"status\":\"ok\"}\`"
  [nginx_small]="nginx, POST small.json answered with a static copy of the service's reply"
  [nginx_large]="nginx, POST large-1mib.json answered with a static copy of the service's reply"
  [healthz]="GET /healthz"
  [small]="POST /v1/atomize small.json, fallback"
  [large]="POST /v1/atomize large-1mib.json, fallback"
)
declare -A conns_of=([nginx]=64 [nginx_small]=64 [nginx_large]=8 [healthz]=64 [small]=64 [large]=8)
# Another build of the service (BENCH_BASELINE=path/to/zedored, say of the main branch) measured
# in the same rounds, for before and after side by side.
if [ -n "${BENCH_BASELINE:-}" ]; then
  [ -x "$BENCH_BASELINE" ] || { log "BENCH_BASELINE is not an executable: $BENCH_BASELINE"; exit 1; }
  for c in healthz small large; do
    cases+=("base_$c")
    label[base_$c]="${label[$c]} (baseline build)"
    conns_of[base_$c]="${conns_of[$c]}"
  done
fi
core_counts=(1)
[ "$BENCH_NCPU" -ge 2 ] && core_counts+=(2)
# Other load on the machine only ever slows a run down, so each case runs BENCH_ROUNDS times
# (rounds interleaved) and keeps its fastest run; the peak memory is the largest seen.
rounds="${BENCH_ROUNDS:-2}"
part http || cases=()
for round in $(seq 1 "$rounds"); do
  for n in "${core_counts[@]}"; do
    cores_var="BENCH_CORES_$n"
    cores="${!cores_var}"
    for c in "${cases[@]}"; do
      conns="${conns_of[$c]}"
      log "round $round/$rounds: $c on $n core(s), wrk ${duration}s at $conns connections"
      if [ "${c#nginx}" != "$c" ]; then
        start_nginx "$cores"
        MEASURE_PIDS=("$NGINX_PID" $(cat "/proc/$NGINX_PID/task/$NGINX_PID/children" 2>/dev/null))
        case "$c" in
          nginx) run_wrk "$conns" "http://127.0.0.1:$NGINX_PORT/" ;;
          nginx_small) run_wrk "$conns" "http://127.0.0.1:$NGINX_PORT/v1/atomize" "$small_lua" ;;
          nginx_large) run_wrk "$conns" "http://127.0.0.1:$NGINX_PORT/v1/atomize-large" "$large_lua" ;;
        esac || { log "wrk failed against nginx ($c)"; exit 1; }
        hwm="$(nginx_hwm_kib)"
        stop_pid "$NGINX_PID"
      else
        # A fresh service per case, so its peak memory belongs to that case.
        lua=""
        path=/v1/atomize
        bin=""
        [ "${c#base_}" != "$c" ] && bin="$BENCH_BASELINE"
        case "${c#base_}" in
          healthz) path=/healthz ;;
          small) lua="$small_lua" ;;
          large) lua="$large_lua" ;;
        esac
        for attempt in 1 2; do
          BENCH_SVC_BIN="$bin" start_zedored "$cores"
          MEASURE_PIDS=("$SVC_PID")
          if run_wrk "$conns" "http://127.0.0.1:$SVC_PORT$path" "$lua"; then
            hwm="$(vm_kib "$SVC_PID" VmHWM)"
            stop_pid "$SVC_PID"
            break
          fi
          state=running
          if ! kill -0 "$SVC_PID" 2>/dev/null; then
            st=0
            wait "$SVC_PID" || st=$?
            state="ended with status $st"
          fi
          log "wrk failed on $c (attempt $attempt, service $state): $(tail -2 "$SVC_ERR" | tr "\n" " ")"
          stop_pid "$SVC_PID"
          [ "$attempt" -eq 2 ] && exit 1
        done
      fi
      if [ -z "${rps[$c,$n]:-}" ] || [ "$RPS" -gt "${rps[$c,$n]}" ]; then
        rps[$c,$n]="$RPS" p50[$c,$n]="$P50" p99[$c,$n]="$P99" errs[$c,$n]="$ERRS" cpu[$c,$n]="$CPU"
      fi
      if [ -z "${rss[$c,$n]:-}" ] || [ "$hwm" -gt "${rss[$c,$n]}" ]; then rss[$c,$n]="$hwm"; fi
    done
  done
done

# The model path in each way of reaching the provider; per mode the quickest burst of the rounds
# is kept, whole, as the one least disturbed by other load.
model_modes=(plain tls tls1000 untrusted)
declare -A model_label=(
  [plain]="plain HTTP/1.1 to the mock"
  [tls]="HTTPS + HTTP/2 through the nginx edge, default 100 streams per connection"
  [tls1000]="HTTPS + HTTP/2 through the nginx edge, LLM_STREAMS_PER_CONNECTION=1000"
  [untrusted]="HTTPS to an edge whose certificate is not trusted (every call falls back)"
)
declare -A model try
part model || model_modes=()
for mode in "${model_modes[@]}"; do
  for round in $(seq 1 "$rounds"); do
    log "round $round/$rounds: model path at scale, $mode"
    try=()
    streams=""
    [ "$mode" = tls1000 ] && streams=1000
    m="${mode%1000}"
    while IFS='=' read -r k v; do try[$k]="$v"; done < <(BENCH_BASELINE= BENCH_MODEL_MODE="$m" BENCH_STREAMS="$streams" bash bench/model_scale.sh)
    if [ -z "${model[$mode,burst_wall_ms]:-}" ] ||
      awk -v a="${try[burst_wall_ms]}" -v b="${model[$mode,burst_wall_ms]}" 'BEGIN { exit !(a < b) }'; then
      for k in "${!try[@]}"; do model[$mode,$k]="${try[$k]}"; done
    fi
  done
done
declare -A idle
if part idle; then
  log "idle keep-alive connections"
  while IFS='=' read -r k v; do idle[$k]="$v"; done < <(bash bench/idle_conns.sh)
fi

micro="$BENCH_TMP/micro.json"
if part micro; then
  log "micro-benchmarks"
  BENCH_TICKETS="$BENCH_TICKETS" taskset -c "${BENCH_AUX_CORE%%,*}" "$BENCH_BIN/bench/micro_bench" \
    --benchmark_min_time=0.5 --benchmark_format=json >"$micro" 2>/dev/null
fi

# ---- the summary

ratio() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { if (b > 0) printf "%.*f", d, a / b; else print "-" }'; }
# Requests per second of CPU the service (or nginx) used: what it did with the CPU it was given,
# whoever else shared the cores.
per_cpu() { awk -v r="${rps[$1,$2]}" -v c="${cpu[$1,$2]}" 'BEGIN { if (c > 0) printf "%.0f", r * 100 / c; else print "-" }'; }

echo "## Benchmark results"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC');"
echo "service and nginx pinned to cores $BENCH_CORES_1 (1 core) and $BENCH_CORES_2 (2 cores), wrk -t$wrk_threads on cores $BENCH_LOAD_CORES, ${duration} s per run after a 2 s warm-up, best of $rounds rounds (peak RSS: largest; CPU: of the service or nginx during the kept run, 100 % = one core)."
[ -n "$BENCH_SHARED_NOTE" ] && echo && echo "> Note: $BENCH_SHARED_NOTE."
if part http; then
echo
echo "| case | cores | conns | req/s | × nginx | p50 ms | p99 ms | peak RSS MiB | CPU % | req per CPU-s | 2 cores / 1 core | errors |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
  for n in "${core_counts[@]}"; do
    digits=2
    case "$c" in large | nginx_large | base_large) digits=4 ;; esac
    scale="-"
    [ "$n" -eq 2 ] && scale="$(ratio "${rps[$c,2]}" "${rps[$c,1]}")"
    echo "| ${label[$c]} | $n | ${conns_of[$c]} | ${rps[$c,$n]} | $(ratio "${rps[$c,$n]}" "${rps[nginx,$n]}" $digits) | ${p50[$c,$n]} | ${p99[$c,$n]} | $(kib_to_mib "${rss[$c,$n]}") | ${cpu[$c,$n]} | $(per_cpu "$c" "$n") | $scale | ${errs[$c,$n]} |"
  done
done
fi

if part model; then
echo
p="plain"
echo "${model[$p,requests]} atomize requests at once, mock holding each call ${model[$p,delay_ms]} ms, service on cores ${model[$p,service_cores]} (CPU counted from the first request to the last reply; the clients' connect phase is not counted):"
echo
echo "| provider path | from the model | HTTP 200 | wall s | p99 ms | peak RSS MiB | KiB per call in flight | CPU s | CPU s per 1,000 calls | provider connections |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for mode in "${model_modes[@]}"; do
  [ -n "${model[$mode,requests]:-}" ] || continue
  conns="${model[$mode,provider_connections_open]}"
  [ -n "${model[$mode,edge_connections]:-}" ] && conns="${model[$mode,edge_connections]} (${model[$mode,edge_protocols]% })"
  echo "| ${model_label[$mode]} | ${model[$mode,burst_model]} | ${model[$mode,burst_status200]} | $(awk -v m="${model[$mode,burst_wall_ms]}" 'BEGIN { printf "%.2f", m / 1000 }') | ${model[$mode,burst_p99_ms]} | $(kib_to_mib "${model[$mode,peak_rss_kib]}") | $(awk -v b="${model[$mode,bytes_per_call_in_flight]}" 'BEGIN { printf "%.1f", b / 1024 }') | ${model[$mode,cpu_s]} | $(awk -v c="${model[$mode,cpu_s]}" -v n="${model[$mode,requests]}" 'BEGIN { printf "%.3f", c * 1000 / n }') | $conns |"
done
fi
if part idle; then
echo
echo "| memory | figure |"
echo "|---|---|"
echo "| fresh service, idle | RSS $(kib_to_mib "${idle[fresh_rss_kib]}") MiB |"
echo "| ${idle[connections]} idle keep-alive connections after one atomize each | RSS $(kib_to_mib "${idle[with_rss_kib]}") MiB, ${idle[per_conn_bytes]} B per connection (server closed ${idle[burst_idle_closed_by_server]} before the reading) |"
fi
for mode in "${model_modes[@]}"; do
  [ -n "${model[$mode,requests]:-}" ] || continue
  [ "$mode" = untrusted ] && continue
  if [ "${model[$mode,burst_model]}" -lt "${model[$mode,requests]}" ]; then
    need=$((2 * model[$mode,requests] + 20))
    why="$(jq -r '.err // empty' <<<"${model[$mode,warning_sample]:-}" 2>/dev/null | cut -c1-160)"
    echo
    echo "> ${model_label[$mode]}: ${model[$mode,service_warnings]} calls fell back; first reason: $why."
    if [ "${model[$mode,open_file_limit]}" -lt "$need" ]; then
      echo "> The open-file limit was ${model[$mode,open_file_limit]}, while one descriptor per client and one per provider call are needed (about $need)."
    fi
  fi
done

if part micro; then
echo
echo "| micro-benchmark | throughput |"
echo "|---|---|"
jq -r '.benchmarks[] | "| \(.name) \(.label // "") | " +
  (if .bytes_per_second then "\(.bytes_per_second / 1e6 | floor) MB/s"
   else "\(.items_per_second / 1e6 * 1000 | floor / 1000) M items/s" end) + " |"' "$micro"
fi

part http || exit 0
echo
echo "Beside nginx moving the same bytes (the small ticket in, the service's own reply out, a static file): small atomize $(ratio "${rps[small,1]}" "${rps[nginx_small,1]}")× on 1 core, $(ratio "${rps[small,2]:-0}" "${rps[nginx_small,2]:-1}")× on 2 cores; nginx itself makes $(ratio "${rps[nginx_small,1]}" "${rps[nginx,1]}")× of its fixed-body rate there."
echo
echo "The 1 MiB ticket beside nginx reading the same body and sending the service's own 5.4 MB reply from a file: $(ratio "${rps[large,1]}" "${rps[nginx_large,1]}")× on 1 core, $(ratio "${rps[large,2]:-0}" "${rps[nginx_large,2]:-1}")× on 2 cores (per CPU-second $(ratio "$(per_cpu large 1)" "$(per_cpu nginx_large 1)")× on 1 core); peak RSS $(kib_to_mib "${rss[large,1]}") MiB on 1 core, $(kib_to_mib "${rss[large,2]:-0}") MiB on 2 cores."
if [ -n "${BENCH_BASELINE:-}" ]; then
  echo
  echo "This build against the baseline, 1 core: GET /healthz $(ratio "${rps[healthz,1]}" "${rps[base_healthz,1]}")×, small atomize $(ratio "${rps[small,1]}" "${rps[base_small,1]}")×, large $(ratio "${rps[large,1]}" "${rps[base_large,1]}")× (per CPU-second $(ratio "$(per_cpu large 1)" "$(per_cpu base_large 1)")×; peak RSS $(kib_to_mib "${rss[large,1]}") against $(kib_to_mib "${rss[base_large,1]}") MiB)."
fi
if [ "${#core_counts[@]}" -ge 2 ]; then
  echo
  echo "2 cores against 1 core, wrk -t$wrk_threads: GET /healthz $(ratio "${rps[healthz,2]}" "${rps[healthz,1]}")×, small atomize $(ratio "${rps[small,2]}" "${rps[small,1]}")× (service CPU ${cpu[healthz,2]} % and ${cpu[small,2]} % on 2 cores); nginx on the fixed body $(ratio "${rps[nginx,2]}" "${rps[nginx,1]}")×."
fi
