#!/usr/bin/env bash
# Wire check: runs two builds of the service (OLD and NEW) over the same configurations and the
# same requests, and compares what each shows the outside: replies (status line, headers, body),
# the log on standard output, standard error, the exit status, the metrics page, the calls made to
# the provider, and `--help` / `--version`. Values that differ from run to run (dates, generated
# request ids, bound ports, durations, process figures) are masked before comparing.
#
#   OLD=path/to/zedored NEW=path/to/zedored bash bench/wire_check.sh
#
# MOCK: the mock provider binary (default: build/ci/tools/mock-llm/mock-llm).
# WIRE_EXPECTED: item names or glob patterns (blank- or comma-separated) whose difference is
#   expected; WIRE_EXPECTED_FILE: a file of them, one per line, `#` starting a comment.
# WIRE_CONFIGS: a glob; only the configurations whose name matches run.
# BENCH_KEEP_LOGS=DIR keeps the raw and masked outputs.
# Exit status: 0 when nothing differs unexpectedly, 1 when something does, 2 when it cannot run.

set -u -o pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

die() {
  echo "wire_check: $*" >&2
  exit 2
}

if [ -z "${OLD:-}" ] || [ -z "${NEW:-}" ]; then
  die "set OLD and NEW to the two zedored binaries"
fi
MOCK="${MOCK:-$BENCH_REPO/build/ci/tools/mock-llm/mock-llm}"
for b in "$OLD" "$NEW" "$MOCK"; do
  [ -x "$b" ] || die "not an executable: $b"
done
command -v curl >/dev/null || die "curl is needed"
command -v node >/dev/null || die "node is needed"
command -v ss >/dev/null || die "ss (iproute2) is needed"

WORK="$BENCH_TMP"
TICKETS="$WORK/tickets"
mkdir -p "$TICKETS"

# --- allow-list -----------------------------------------------------------------------------

EXPECTED=()
if [ -n "${WIRE_EXPECTED:-}" ]; then
  read -r -a more <<<"${WIRE_EXPECTED//,/ }"
  EXPECTED+=("${more[@]}")
fi
if [ -n "${WIRE_EXPECTED_FILE:-}" ]; then
  [ -r "$WIRE_EXPECTED_FILE" ] || die "cannot read $WIRE_EXPECTED_FILE"
  while IFS= read -r line; do
    line="${line%%#*}"
    read -r line <<<"$line"
    [ -n "$line" ] && EXPECTED+=("$line")
  done <"$WIRE_EXPECTED_FILE"
fi

is_expected() {
  local p
  for p in "${EXPECTED[@]}"; do
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    [[ "$1" == $p ]] && return 0
  done
  return 1
}

# --- the tickets ----------------------------------------------------------------------------

cp "$BENCH_REPO/tests/fixtures/small.json" "$TICKETS/small.json"
printf '%s' '{"title":"Login","description":"Add SSO.","acceptanceCriteria":["SSO works"],"constraints":{"minTasks":2,"maxTasks":2}}' >"$TICKETS/minimal.json"
printf '%s' '{}' >"$TICKETS/empty-object.json"
printf '%s' '{"title":"Ünïcode <b>&amp; \"quotes\" \\ tab\there","description":"Line one\nline two — 日本語 🚀 \u0001 \ud83d\ude80 </script>","acceptanceCriteria":["a < b","c & d",""],"links":["https://example.com/?a=1&b=2"],"notes":"n","constraints":{"minTasks":1,"maxTasks":1}}' >"$TICKETS/edge-text.json"
printf '%s' '{"title":"Bounds","description":"Inverted.","constraints":{"minTasks":5,"maxTasks":2}}' >"$TICKETS/bounds-inverted.json"
printf '%s' '{"title":"Bounds","constraints":{"minTasks":2.0}}' >"$TICKETS/bounds-fraction.json"
printf '%s' '{"title":"Trailing","description":"x"} and then some bytes {' >"$TICKETS/trailing.json"
printf '%s' '{"title":"Cut' >"$TICKETS/cut.json"
printf '%s' '{"title":' >"$TICKETS/bad.json"
printf '%s' '[1,2,3]' >"$TICKETS/array.json"
printf '%s' '{"title":5}' >"$TICKETS/wrong-type.json"
: >"$TICKETS/empty.txt"
printf '%s' '{"title":"Login","description":"Add SSO.","extensionNote":"Also support SAML."}' >"$TICKETS/extend.json"
printf '%s' '{"title":"Login","extensionNote":" \t "}' >"$TICKETS/extend-blank.json"
printf '%s' '{"title":"Slow WIRE-SLOW","description":"Held by the provider."}' >"$TICKETS/slow.json"

# --- the provider's scripts -----------------------------------------------------------------

# One script per mode, written as JSON by node so that the nested answers stay readable here.
node - "$WORK" <<'EOF'
const fs = require("fs");
const dir = process.argv[2];
const tasks = JSON.stringify({
  tasks: [
    { title: "Schema", description: "Add the table.", acceptanceCriteria: ["migrates"], effortCoefficient: 0.6 },
    { title: "Handler <&>", description: "Wire it — ünïcode", acceptanceCriteria: ["works"], effortCoefficient: 0.6 },
  ],
  notes: "model notes",
});
const task = JSON.stringify({
  task: { title: "SAML", description: "Add SAML.", acceptanceCriteria: ["SAML works"], effortCoefficient: 0.5 },
  notes: "extension notes",
});
const ext = { when: "ONE additional sibling task", status: 200, text: task };
const good = { status: 200, text: tasks };
const scripts = {
  good: [ext, good],
  invalid: [{ status: 200, text: "this is not JSON {" }],
  s500: [{ status: 500, body: '{"error":{"message":"internal boom"}}' }],
  s401: [{ status: 401, body: '{"error":{"type":"authentication_error","message":"invalid x-api-key"}}' }],
  s429: [{ status: 429, headers: { "Retry-After": "7" }, body: '{"error":{"message":"rate limited"}}' }],
  stall: [{ status: 200, delayMs: 60000, text: tasks }],
  slow: [{ when: "WIRE-SLOW", status: 200, delayMs: 60000, text: tasks }, ext, good],
};
for (const [name, answers] of Object.entries(scripts))
  fs.writeFileSync(`${dir}/script-${name}.json`, JSON.stringify({ answers }));
EOF
[ -s "$WORK/script-good.json" ] || die "could not write the provider scripts"

# --- the configurations ---------------------------------------------------------------------

# name | provider script (empty: none) | Authorization header sent | settings
KEY="ANTHROPIC_API_KEY=wire-check-key"
CONFIGS=(
  "no-key|||"
  "no-key-metrics|||METRICS_PORT=0 ACCESS_LOG=on"
  "bad-setting|||ZEDORED_BODY_LIMIT=0"
  "odd-style|good||$KEY LLM_API_STYLE=Anthropic"
)
for style in openai anthropic; do
  CONFIGS+=(
    "$style-good|good||$KEY LLM_API_STYLE=$style"
    "$style-invalid|invalid||$KEY LLM_API_STYLE=$style"
    "$style-500|s500||$KEY LLM_API_STYLE=$style"
    "$style-401|s401||$KEY LLM_API_STYLE=$style"
    "$style-429|s429||$KEY LLM_API_STYLE=$style"
    "$style-stall|stall||$KEY LLM_API_STYLE=$style ZEDORED_PROVIDER_TIMEOUT=300ms"
  )
done
CONFIGS+=(
  "gate-right|good|Bearer s3cret|$KEY ZEDORED_TOKEN=s3cret"
  "gate-wrong|good|Bearer s3cre|$KEY ZEDORED_TOKEN=s3cret"
  "gate-missing|good||$KEY ZEDORED_TOKEN=s3cret"
  "gate-no-key|good|Bearer s3cret|ZEDORED_TOKEN=s3cret ACCESS_LOG=on"
  "access-log|good||$KEY ACCESS_LOG=on"
  "log-detail|invalid||$KEY LOG_DETAIL=on"
  "access-log-detail|s500||$KEY ACCESS_LOG=on LOG_DETAIL=on LLM_API_STYLE=anthropic"
  "metrics|good||$KEY METRICS_PORT=0 ACCESS_LOG=on"
  "max-in-flight|slow||$KEY LLM_MAX_IN_FLIGHT=1 METRICS_PORT=0 ACCESS_LOG=on"
  "breaker|s429||$KEY LLM_BREAKER_FAILURES=2 METRICS_PORT=0 LOG_DETAIL=on"
)

# --- masking --------------------------------------------------------------------------------

TRACE_ID="4bf92f3577b34da6a3ce929d0e0e4736"

# mask FILE SERVICE_PORT METRICS_PORT: prints FILE with what changes from run to run replaced.
# A carriage return is shown as \r so that line-ending changes still count and diffs stay legible.
mask() {
  local svc="${2:-none}" met="${3:-none}"
  sed -E \
    -e 's/\r$/\\r/' \
    -e 's/^(\{"time":")[^"]*"/\1<time>"/' \
    -e 's/^([Dd]ate: ).*\\r$/\1<date>\\r/' \
    -e "s/$TRACE_ID/<sent-trace-id>/g" \
    -e 's/(^|[^0-9a-f])[0-9a-f]{32}([^0-9a-f]|$)/\1<request-id>\2/g' \
    -e "s/([Pp]ort[^0-9]{0,4})$svc([^0-9]|\$)/\1<port>\2/g" \
    -e "s/([Pp]ort[^0-9]{0,4})$met([^0-9]|\$)/\1<metrics-port>\2/g" \
    -e 's/"(durationMs|modelMs|elapsedMs)":"[^"]*"/"\1":"<ms>"/g' \
    -e 's/[0-9]+ milliseconds/<n> milliseconds/g' \
    -e 's/after [0-9]+ ms/after <n> ms/g' \
    -e 's/[0-9]+\.[0-9]{2} s([ )])/<n> s\1/g' \
    "$1"
}

# Metrics: the process figures and what the histograms saw of time; the commit too, which
# cli/--version compares already, so that two builds of different commits compare their pages.
mask_metrics() {
  mask "$@" | sed -E \
    -e 's/^(zedored_build_info\{.*commit=")[^"]*"/\1<commit>"/' \
    -e 's/^(process_[a-z_]+(\{[^}]*\})?) .*/\1 <value>/' \
    -e 's/^([a-z_]+_duration_seconds_(bucket|sum)(\{[^}]*\})?) .*/\1 <value>/'
}

# --- running one binary in one configuration ------------------------------------------------

forget_pid() {
  local keep=() p
  for p in "${BENCH_PIDS[@]}"; do [ "$p" != "$1" ] && keep+=("$p"); done
  BENCH_PIDS=("${keep[@]}")
}

# Waits until FILE has a line matching REGEX (printed) while PID lives; up to 10 s.
wait_line_or_exit() {
  local file="$1" re="$2" pid="$3"
  for _ in $(seq 1 400); do
    if grep -Eq "$re" "$file" 2>/dev/null; then
      grep -Em1 "$re" "$file"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.025
  done
  return 1
}

# Until no client connection to PORT is still open on the service's side (up to 10 s), so that
# the drain line and the connection gauge see the same quiet service every time.
wait_idle() {
  for _ in $(seq 1 400); do
    [ -z "$(ss -Htn state established state close-wait state syn-recv "( sport = :$1 )")" ] && return 0
    sleep 0.025
  done
  echo "wire_check: connections to port $1 still open" >&2
}

AUTH=""
curl_args() {
  CURL=(curl -sS --http1.1 --path-as-is -i --max-time 20 -H 'Expect:')
  [ -n "$AUTH" ] && CURL+=(-H "Authorization: $AUTH")
}

# req NAME METHOD PATH [TICKET] [curl arguments...]: the reply, head and body, into $OUT/NAME.
req() {
  local name="$1" method="$2" path="$3" ticket="${4:-}"
  shift 3
  [ $# -gt 0 ] && shift
  local args=("${CURL[@]}")
  if [ "$method" = HEAD ]; then
    args+=(-I)
  else
    args+=(-X "$method")
  fi
  [ -n "$ticket" ] && args+=(--data-binary "@$TICKETS/$ticket")
  "${args[@]}" "$@" "http://127.0.0.1:$PORT_NOW$path" >"$OUT/reply.$name" 2>&1 ||
    echo "curl exit status $?" >>"$OUT/reply.$name"
}

# raw NAME BYTES: BYTES written on one connection in one write, so that the service finds them
# all there at once every time; everything read until the service closes it (the last request
# asks for that).
raw() {
  printf '%b' "$2" >"$WORK/request.$1"
  (
    exec 3<>"/dev/tcp/127.0.0.1/$PORT_NOW" || exit 1
    cat "$WORK/request.$1" >&3
    timeout 10 cat <&3
  ) >"$OUT/reply.$1" 2>&1 || echo "exit status $?" >>"$OUT/reply.$1"
}

send_requests() {
  curl_args
  local auth=""
  [ -n "$AUTH" ] && auth="Authorization: $AUTH\r\n"
  req healthz-get GET /healthz
  req healthz-head HEAD /healthz
  req atomize-small POST /v1/atomize small.json
  req atomize-minimal POST /v1/atomize minimal.json
  req atomize-empty-object POST /v1/atomize empty-object.json
  req atomize-edge-text POST /v1/atomize edge-text.json
  req atomize-bounds-inverted POST /v1/atomize bounds-inverted.json
  req atomize-bounds-fraction POST /v1/atomize bounds-fraction.json
  req atomize-trailing-bytes POST /v1/atomize trailing.json
  req atomize-cut-json POST /v1/atomize cut.json
  req atomize-bad-json POST /v1/atomize bad.json
  req atomize-array POST /v1/atomize array.json
  req atomize-wrong-type POST /v1/atomize wrong-type.json
  req atomize-empty-body POST /v1/atomize empty.txt
  req atomize-request-id POST /v1/atomize minimal.json -H 'X-Request-Id: wire-check-1'
  req atomize-traceparent POST /v1/atomize minimal.json \
    -H "traceparent: 00-$TRACE_ID-00f067aa0ba902b7-01" -H 'tracestate: a=1,b=2'
  req atomize-chunked POST /v1/atomize minimal.json -H 'Transfer-Encoding: chunked'
  req extend-note POST /v1/extend extend.json
  req extend-small-json POST /v1/extend small.json
  req extend-blank-note POST /v1/extend extend-blank.json
  req extend-empty-body POST /v1/extend empty.txt
  req not-found GET /nope
  req not-found-trailing-slash GET /healthz/
  req method-delete-healthz DELETE /healthz
  req method-get-atomize GET /v1/atomize
  req redirect-double-slash GET //healthz
  req redirect-dot-segments GET '/v1/./x/../atomize?q=1'
  local ticket
  ticket="$(cat "$TICKETS/minimal.json")"
  raw keep-alive-pipeline "GET /healthz HTTP/1.1\r\nHost: wire\r\n\r\nPOST /v1/atomize HTTP/1.1\r\nHost: wire\r\n${auth}Content-Length: ${#ticket}\r\n\r\n${ticket}POST /v1/extend HTTP/1.1\r\nHost: wire\r\n${auth}Content-Length: 2\r\n\r\n{}HEAD /healthz HTTP/1.1\r\nHost: wire\r\n\r\nGET /missing HTTP/1.1\r\nHost: wire\r\nConnection: close\r\n\r\n"
  raw http10 "GET /healthz HTTP/1.0\r\n\r\n"
  raw no-host "GET /healthz HTTP/1.1\r\n\r\n"
  raw bad-transfer-coding "POST /v1/atomize HTTP/1.1\r\nHost: wire\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"
}

# With LLM_MAX_IN_FLIGHT=1: one call held by the provider, then a second request while it waits.
send_concurrent() {
  local port="$PORT_NOW"
  "${CURL[@]}" -X POST --data-binary "@$TICKETS/slow.json" "http://127.0.0.1:$port/v1/atomize" \
    >"$OUT/reply.held-call" 2>&1 &
  local held=$!
  BENCH_PIDS+=("$held")
  for _ in $(seq 1 400); do
    curl -s "http://127.0.0.1:$MOCK_PORT/_mock/stats" | grep -q '"inFlight":1' && break
    sleep 0.025
  done
  req past-in-flight-limit POST /v1/atomize minimal.json
  # The held call ends at the service's provider bound; the client gives up on it first.
  kill "$held" 2>/dev/null
  wait "$held" 2>/dev/null
  forget_pid "$held"
  rm -f "$OUT/reply.held-call"
}

# run BINARY DIR NAME SCRIPT AUTH SETTINGS: one run, its outputs masked into DIR.
run() {
  local bin="$1" dir="$2" name="$3" script="$4" settings="$6"
  AUTH="$5"
  OUT="$dir/raw"
  mkdir -p "$OUT"
  if [ -n "$script" ]; then
    curl -sf "http://127.0.0.1:$MOCK_PORT/_mock/script" --data-binary "@$WORK/script-$script.json" \
      >/dev/null || die "the mock refused script $script"
  fi
  local env_args=(PATH="$PATH" PORT=0 ZEDORED_LOOPS=1
    ANTHROPIC_OPENAI_BASE_URL="http://127.0.0.1:$MOCK_PORT/v1")
  read -r -a more <<<"$settings"
  env_args+=("${more[@]}")
  env -i "${env_args[@]}" "$bin" >"$OUT/stdout" 2>"$OUT/stderr" &
  local pid=$!
  BENCH_PIDS+=("$pid")
  local line port="" metrics=""
  if line="$(wait_line_or_exit "$OUT/stderr" 'serving on port [0-9]+' "$pid")"; then
    port="${line##* }"
    if [[ "$settings" == *METRICS_PORT=* ]]; then
      line="$(wait_line_or_exit "$OUT/stderr" 'metrics on port [0-9]+' "$pid")" ||
        die "$name: no metrics port from $bin"
      metrics="${line##* }"
    fi
    PORT_NOW="$port"
    send_requests
    [[ "$name" == max-in-flight ]] && send_concurrent
    wait_idle "$port"
    if [ -n "$metrics" ]; then
      curl -sS "http://127.0.0.1:$metrics/metrics" >"$OUT/metrics" 2>&1
      curl -sS -i "http://127.0.0.1:$metrics/readyz" >"$OUT/reply.readyz" 2>&1
    fi
    kill -TERM "$pid" 2>/dev/null
  elif kill -0 "$pid" 2>/dev/null; then
    echo "wire_check: not serving within 10 s" >>"$OUT/stderr"
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid"
  echo "$?" >"$OUT/exit"
  forget_pid "$pid"
  if [ -n "$script" ]; then
    curl -sS "http://127.0.0.1:$MOCK_PORT/_mock/calls" |
      node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.stringify(JSON.parse(s),null,1)))' \
        >"$OUT/provider-calls"
  fi
  local f base
  for f in "$OUT"/*; do
    base="${f##*/}"
    if [ "$base" = metrics ]; then
      mask_metrics "$f" "$port" "$metrics" >"$dir/$base"
    else
      mask "$f" "$port" "$metrics" >"$dir/$base"
    fi
  done
}

# --- comparing ------------------------------------------------------------------------------

N_SAME=0
N_EXPECTED=0
N_DIFF=0

# compare ITEM OLD_FILE NEW_FILE
compare() {
  local item="$1" a="$2" b="$3"
  [ -e "$a" ] || a=/dev/null
  [ -e "$b" ] || b=/dev/null
  if cmp -s "$a" "$b"; then
    N_SAME=$((N_SAME + 1))
    echo "identical  $item"
  elif is_expected "$item"; then
    N_EXPECTED=$((N_EXPECTED + 1))
    echo "expected   $item"
  else
    N_DIFF=$((N_DIFF + 1))
    echo "DIFFERENT  $item"
    diff -u --label "OLD $item" --label "NEW $item" "$a" "$b" | head -n 24 | sed 's/^/    /'
  fi
}

compare_dirs() {
  local cfg="$1" f base items
  items="$( (ls "$WORK/old/$cfg"; ls "$WORK/new/$cfg") | grep -vx raw | sort -u)"
  for base in $items; do
    compare "$cfg/${base#reply.}" "$WORK/old/$cfg/$base" "$WORK/new/$cfg/$base"
  done
}

# --- main -----------------------------------------------------------------------------------

out="$WORK/mock.out"
"$MOCK" --port 0 >"$out" 2>&1 &
mock_pid=$!
BENCH_PIDS+=("$mock_pid")
line="$(wait_line_or_exit "$out" 'listening on port [0-9]+' "$mock_pid")" || die "mock did not start: $(cat "$out")"
MOCK_PORT="${line##* }"

for flag in --help --version; do
  for side in old new; do
    bin="$OLD"
    [ "$side" = new ] && bin="$NEW"
    mkdir -p "$WORK/$side/cli"
    env -i PATH="$PATH" "$bin" "$flag" >"$WORK/$side/cli/$flag" 2>&1
    echo "exit status $?" >>"$WORK/$side/cli/$flag"
  done
  compare "cli/$flag" "$WORK/old/cli/$flag" "$WORK/new/cli/$flag"
done

for c in "${CONFIGS[@]}"; do
  IFS='|' read -r name script auth settings <<<"$c"
  # shellcheck disable=SC2053  # a glob on purpose
  [[ "$name" == ${WIRE_CONFIGS:-*} ]] || continue
  run "$OLD" "$WORK/old/$name" "$name" "$script" "$auth" "$settings"
  run "$NEW" "$WORK/new/$name" "$name" "$script" "$auth" "$settings"
  compare_dirs "$name"
done

echo "$N_SAME identical, $N_EXPECTED expected differences, $N_DIFF DIFFERENT"
[ "$N_DIFF" -eq 0 ]
