# Shared by the bench scripts (sourced): paths, core layout, starting and measuring processes.
# Every process started here is recorded and ended by its own id on exit.

BENCH_REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_BIN="$BENCH_REPO/build/bench"
# The bench build writes the tickets (tests/fixtures) into its own tree.
BENCH_TICKETS="${BENCH_TICKETS:-$BENCH_BIN/tickets}"
BENCH_TMP="$(mktemp -d /tmp/zedored-bench.XXXXXX)"
BENCH_PIDS=()

bench_cleanup() {
  [ -n "${BENCH_KEEP_LOGS:-}" ] && cp -r "$BENCH_TMP" "$BENCH_KEEP_LOGS" 2>/dev/null
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${BENCH_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$BENCH_TMP"
}
trap bench_cleanup EXIT

log() { echo "bench: $*" >&2; }

# 10,000 client connections plus as many to the provider need more descriptors than the usual
# soft limit; root may raise the hard limit too.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The service gets the first one or two usable cores; the load generators get the others when
# there are enough. Usable cores are read from the affinity mask, which need not start at 0.
mapfile -t BENCH_CPUS < <(awk '/^Cpus_allowed_list/ { n = split($2, r, ","); for (i = 1; i <= n; i++) {
  if (split(r[i], b, "-") == 2) { for (c = b[1]; c <= b[2]; c++) print c } else print r[i] } }' /proc/self/status)
BENCH_NCPU="${#BENCH_CPUS[@]}"
BENCH_CORES_1="${BENCH_CPUS[0]}"
BENCH_CORES_2="${BENCH_CPUS[0]},${BENCH_CPUS[1]:-${BENCH_CPUS[0]}}"
all_cpus="$(IFS=,; echo "${BENCH_CPUS[*]}")"
if [ "$BENCH_NCPU" -ge 4 ]; then
  BENCH_LOAD_CORES="$(IFS=,; echo "${BENCH_CPUS[*]:2}")"
  BENCH_AUX_CORE="${BENCH_CPUS[2]}"    # mock provider
  BENCH_BURST_CORE="${BENCH_CPUS[3]}"  # burst client
  BENCH_EDGE_CORES="$(IFS=,; echo "${BENCH_CPUS[*]:4:2}")"  # TLS edge (nginx)
  # Fewer than six cores: the edge shares the load generators' cores, never the service's.
  [ -n "$BENCH_EDGE_CORES" ] || BENCH_EDGE_CORES="$BENCH_LOAD_CORES"
  BENCH_SHARED_NOTE=""
elif [ "$BENCH_NCPU" -eq 3 ]; then
  # The 1-core cases keep a core of their own; the 2-core ones share their second with the load.
  BENCH_LOAD_CORES="$(IFS=,; echo "${BENCH_CPUS[*]:1}")"
  BENCH_AUX_CORE="${BENCH_CPUS[2]}"
  BENCH_BURST_CORE="${BENCH_CPUS[1]}"
  BENCH_EDGE_CORES="$BENCH_LOAD_CORES"
  BENCH_SHARED_NOTE="only 3 cores: the 1-core cases run apart from the load generator, the 2-core cases share their second core with it, so 2-core figures understate the service"
else
  BENCH_LOAD_CORES="$all_cpus"
  BENCH_AUX_CORE="$all_cpus"
  BENCH_BURST_CORE="$all_cpus"
  BENCH_EDGE_CORES="$all_cpus"
  BENCH_SHARED_NOTE="only $BENCH_NCPU cores: the load generator shares the service's cores, so figures understate the service"
fi

bench_need_binaries() {
  local b
  for b in services/zedored/zedored tools/mock-llm/mock-llm bench/burst bench/micro_bench; do
    if [ ! -x "$BENCH_BIN/$b" ]; then
      log "building the bench preset"
      (cd "$BENCH_REPO" && cmake --preset bench >/dev/null &&
        cmake --build --preset bench -j"$BENCH_NCPU" >/dev/null)
      return
    fi
  done
}

# Waits until file $1 holds a line matching $2 (an extended regex), up to 10 s; prints the line.
wait_for_line() {
  local i
  for i in $(seq 1 200); do
    if grep -Eq "$2" "$1" 2>/dev/null; then
      grep -Em1 "$2" "$1"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# start_zedored CORES [NAME=VALUE...]: the service pinned to CORES on a free port; sets SVC_PID
# and SVC_PORT. Without a key in the arguments the fallback path answers. BENCH_SVC_BIN runs another
# binary than the bench build's.
start_zedored() {
  local cores="$1"
  shift
  local err="$BENCH_TMP/zedored.$RANDOM.err"
  local wrap=()
  # BENCH_HEAPTRACK=FILE: the service runs under heaptrack, its profile written to FILE.zst.
  [ -n "${BENCH_HEAPTRACK:-}" ] && wrap=(heaptrack -o "$BENCH_HEAPTRACK")
  env PORT=0 ANTHROPIC_API_KEY= "$@" taskset -c "$cores" \
    "${wrap[@]}" "${BENCH_SVC_BIN:-$BENCH_BIN/services/zedored/zedored}" >"$err.log" 2>"$err" &
  SVC_PID=$!
  SVC_LOG="$err.log"
  SVC_ERR="$err"
  BENCH_PIDS+=("$SVC_PID")
  local line
  if ! line="$(wait_for_line "$err" 'serving on port [0-9]+')"; then
    log "zedored did not start: $(cat "$err")"
    exit 1
  fi
  SVC_PORT="${line##* }"
  if [ -n "${BENCH_HEAPTRACK:-}" ]; then
    # The service is heaptrack's child; its own figures are the ones to read, and ending it
    # lets heaptrack finish the profile.
    HEAP_WRAPPER_PID="$SVC_PID"
    local bin="${BENCH_SVC_BIN:-$BENCH_BIN/services/zedored/zedored}" child
    for child in $(pgrep -P "$HEAP_WRAPPER_PID"); do
      [ "$(readlink -f "/proc/$child/exe")" = "$(readlink -f "$bin")" ] && SVC_PID="$child"
    done
    BENCH_PIDS=("$SVC_PID" "${BENCH_PIDS[@]}")
  fi
}

# start_mock CORES: the mock provider on a free port; sets MOCK_PID and MOCK_PORT.
start_mock() {
  local out="$BENCH_TMP/mock.$RANDOM.out"
  taskset -c "$1" "$BENCH_BIN/tools/mock-llm/mock-llm" --port 0 >"$out" 2>&1 &
  MOCK_PID=$!
  BENCH_PIDS+=("$MOCK_PID")
  local line
  if ! line="$(wait_for_line "$out" 'listening on port [0-9]+')"; then
    log "mock-llm did not start: $(cat "$out")"
    exit 1
  fi
  MOCK_PORT="${line##* }"
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# A /proc/PID/status field in KiB (VmHWM: peak resident set, VmRSS: current).
vm_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# utime + stime of PID in seconds.
cpu_seconds() {
  local tck
  tck="$(getconf CLK_TCK)"
  # The command name may hold spaces; fields are counted after its closing parenthesis.
  sed 's/^.*) //' "/proc/$1/stat" | awk -v t="$tck" '{ printf "%.2f", ($12 + $13) / t }'
}

kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# A TCP port nobody listens on (checked by connecting; the caller still retries a failed bind).
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# start_edge CORES UPSTREAM_PORT: the TLS + HTTP/2 nginx edge of tools/tls-edge in front of the
# mock; sets EDGE_DIR, EDGE_GOOD, EDGE_UNTRUSTED and EDGE_CA.
start_edge() {
  EDGE_DIR="$BENCH_TMP/edge"
  local out="$BENCH_TMP/edge.out"
  EDGE_WORKERS="${BENCH_EDGE_WORKERS:-2}" taskset -c "$1" \
    bash "$BENCH_REPO/tools/tls-edge/tls-edge.sh" "$EDGE_DIR" "$2" >"$out" 2>&1 &
  BENCH_PIDS+=("$!")
  local line
  if ! line="$(wait_for_line "$out" '^edge ')"; then
    log "tls edge did not start: $(cat "$out")"
    exit 1
  fi
  EDGE_GOOD="$(sed -n 's/.* good=\([0-9]*\).*/\1/p' <<<"$line")"
  EDGE_UNTRUSTED="$(sed -n 's/.* untrusted=\([0-9]*\).*/\1/p' <<<"$line")"
  EDGE_CA="$(sed -n 's/.* ca=\([^ ]*\).*/\1/p' <<<"$line")"
  local i
  for i in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$EDGE_GOOD") 2>/dev/null && return 0
    sleep 0.05
  done
  log "tls edge does not accept: $(cat "$out")"
  exit 1
}

# provider_sockets PID PORT: how many of PID's TCP sockets are connected to 127.0.0.1:PORT.
provider_sockets() {
  local hex
  hex="$(printf '%04X' "$2")"
  local inodes
  inodes="$(awk -v p=":$hex" 'NR > 1 && substr($3, length($3) - 4) == p { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -u)"
  local n=0 l
  for l in /proc/"$1"/fd/*; do
    l="$(readlink "$l" 2>/dev/null)" || continue
    case "$l" in socket:\[*\]) grep -qx "${l//[^0-9]/}" <<<"$inodes" && n=$((n + 1)) ;; esac
  done
  echo "$n"
}
