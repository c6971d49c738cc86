#!/usr/bin/env bash
# Installs, when missing, the Debian packages that building and running the service need; extra
# package names may be passed as arguments (the test tools, the benchmarks). Packages that bring
# a system service (nginx, prometheus, redis-server) are only wanted for their programs: while apt
# installs, a policy-rc.d that refuses every start keeps their daemons down, and it is removed
# afterwards unless the machine had one of its own.
set -euo pipefail
packages=(g++ make cmake libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libhiredis-dev libssl-dev pkg-config ca-certificates "$@")
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

policy=/usr/sbin/policy-rc.d
ourPolicy=""
removePolicy() {
  if [ -n "$ourPolicy" ]; then
    $sudo rm -f "$policy"
    ourPolicy=""
  fi
}
trap removePolicy EXIT
trap 'removePolicy; exit 130' INT
trap 'removePolicy; exit 143' TERM
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
  # Set before the file exists, so an interrupt between the two cannot leave it behind.
  ourPolicy=1
  printf '#!/bin/sh\n# Written by zedored scripts/install-deps.sh for the length of an install.\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
fi

echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
