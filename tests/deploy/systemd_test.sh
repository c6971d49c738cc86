#!/usr/bin/env bash
# Checks deploy/systemd/zedored.service: the settings a deployment relies on, then
# systemd-analyze verify and its offline security score where systemd-analyze can run
# (exit 77, a skip, where it cannot).
# usage: systemd_test.sh ZEDORED_BIN
set -uo pipefail
bin=$1
unit="$(dirname "$0")/../../deploy/systemd/zedored.service"
fail=0
complain() { echo "$*" >&2; fail=1; }

value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
while IFS='|' read -r key want; do
  got=$(value "$key")
  [ "$got" = "$want" ] || complain "$key=$got, want $want"
done <<'TABLE'
Restart|on-failure
DynamicUser|yes
ProtectSystem|strict
NoNewPrivileges|yes
RestrictAddressFamilies|AF_INET AF_INET6 AF_UNIX
KillSignal|SIGTERM
TABLE
[ -n "$(value EnvironmentFile)" ] || complain "no EnvironmentFile="
[ -n "$(value ExecStart)" ] || complain "no ExecStart="
stop=$(value TimeoutStopSec)
stop=${stop%s}
# The drain takes at most 10 s; systemd must not kill the service before it ends.
if ! [[ "$stop" =~ ^[0-9]+$ ]] || [ "$stop" -le 10 ]; then complain "TimeoutStopSec=$stop is not above the 10 s drain"; fi
[ $fail -eq 0 ] || exit 1

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: verify skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# verify wants the program and the environment file to exist: point them at real ones.
sed -e "s|^ExecStart=.*|ExecStart=$(realpath "$bin")|" -e "s|^EnvironmentFile=.*|EnvironmentFile=$work/zedored.env|" \
  "$unit" > "$work/zedored.service"
: > "$work/zedored.env"
out=$(systemd-analyze verify --man=no "$work/zedored.service" 2>&1)
rc=$?
# verify reports problems of the unit as lines naming it, and exits 0 for most of them.
if grep -q "zedored.service" <<<"$out"; then
  echo "$out" >&2
  exit 1
fi
if [ $rc -ne 0 ]; then
  echo "systemd-analyze verify cannot run here: $out"
  exit 77
fi
score=$(systemd-analyze security --offline=yes "$work/zedored.service" 2>/dev/null |
  sed -n 's/.*Overall exposure level for zedored.service: \([0-9.]*\).*/\1/p')
if [ -n "$score" ] && ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
  echo "exposure level $score above 2.0" >&2
  exit 1
fi
echo "verified; exposure level ${score:-not measured}"
