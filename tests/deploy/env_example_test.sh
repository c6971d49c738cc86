#!/usr/bin/env bash
# Holds deploy/systemd/zedored.env.example to the configuration table as `zedored --help` prints
# it: every setting once, as NAME=value or, keeping the default, #NAME=default; no name the table
# lacks; and the request log, the warning detail and the metrics port turned on.
# usage: env_example_test.sh ZEDORED_BIN
set -uo pipefail
bin=$1
example="$(dirname "$0")/../../deploy/systemd/zedored.env.example"
fail=0
complain() { echo "$*" >&2; fail=1; }

# NAME=default for each row of --help; "(empty)" is an empty default.
table=$("$bin" --help | awk '
  /^  [A-Z][A-Z0-9_]*$/ { name = $1; next }
  name != "" && /^      default: / {
    sub(/^      default: /, ""); if ($0 == "(empty)") $0 = ""; print name "=" $0; name = ""
  }')
[ -n "$table" ] || { echo "no settings read from $bin --help" >&2; exit 1; }

while IFS= read -r row; do
  name=${row%%=*}
  default=${row#*=}
  lines=$(grep -E "^#?${name}=" "$example")
  count=$(grep -c . <<<"$lines")
  if [ "$count" -ne 1 ]; then
    complain "$name: $count lines in the example, want one"
    continue
  fi
  if [[ $lines == \#* ]] && [ "${lines#\#"$name"=}" != "$default" ]; then
    complain "$lines: a commented line shows the default, $name=$default"
  fi
done <<<"$table"

while IFS= read -r line; do
  name=${line#\#}
  name=${name%%=*}
  grep -qx "$name=.*" <<<"$table" || complain "$line: $name is not a setting"
done < <(grep -E '^#?[A-Z][A-Z0-9_]*=' "$example")

for on in ACCESS_LOG=on LOG_DETAIL=on; do
  grep -qx "$on" "$example" || complain "the example does not set $on"
done
grep -qE '^METRICS_PORT=[0-9]+$' "$example" || complain "the example does not set METRICS_PORT"

[ $fail -eq 0 ] || exit 1
echo "$(grep -c . <<<"$table") settings, each once in the example"
