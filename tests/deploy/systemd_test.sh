#!/usr/bin/env bash
# Checks deploy/systemd/zedored.service: the settings a deployment relies on; then installs the
# build into a temporary DESTDIR as `cmake --install` does (binary, unit, settings example) and,
# where systemd-analyze can run, verifies the installed unit and its offline security score
# (exit 77, a skip, where it cannot).
# usage: systemd_test.sh BUILD_DIR
set -uo pipefail
build=$1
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=/usr/local
if ! out=$(DESTDIR="$work" "${CMAKE:-cmake}" --install "$build" --prefix "$prefix" 2>&1); then
  echo "cmake --install failed: $out" >&2
  exit 1
fi
root=$work
installed=$root$prefix/lib/systemd/system/zedored.service
example=$root$prefix/share/doc/zedored/zedored.env.example
[ -x "$root$prefix/bin/zedored" ] && "$root$prefix/bin/zedored" --version >/dev/null ||
  complain "no working $prefix/bin/zedored installed"
[ -f "$installed" ] || complain "no unit installed in $prefix/lib/systemd/system"
cmp -s "$example" "$(dirname "$unit")/zedored.env.example" || complain "no settings example in $prefix/share/doc/zedored"
[ -f "$installed" ] && [ "$(sed -n 's/^ExecStart=//p' "$installed")" = "$prefix/bin/zedored" ] ||
  complain "the installed unit does not start $prefix/bin/zedored"
[ $fail -eq 0 ] || exit 1

if ! command -v systemd-analyze >/dev/null; then
  echo "installed; systemd-analyze not installed: verify skipped"
  exit 77
fi
# The root holds what the unit names: the system's own units it orders itself after, and the
# environment file made from the example as an operator would.
mkdir -p "$root/usr/lib/systemd/system" "$root/etc/zedored"
cp -a /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/" 2>/dev/null
cp "$example" "$root/etc/zedored/zedored.env"
out=$(systemd-analyze verify --man=no --root="$root" zedored.service 2>&1)
rc=$?
# verify reports problems of the unit as lines naming it, and exits 0 for most of them.
if grep -q "zedored.service" <<<"$out"; then
  echo "$out" >&2
  exit 1
fi
if [ $rc -ne 0 ]; then
  echo "installed; systemd-analyze verify cannot run here: $out"
  exit 77
fi
score=$(systemd-analyze security --offline=yes --root="$root" zedored.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for zedored.service: \([0-9.]*\).*/\1/p')
if [ -n "$score" ] && ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
  echo "exposure level $score above 2.0" >&2
  exit 1
fi
echo "installed and verified; exposure level ${score:-not measured}"
