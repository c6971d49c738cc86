#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (nginx and openssl make the TLS edge
# the tests put in front of the mock provider; prometheus brings promtool and the server the
# metrics tests scrape with), only those missing. Extra package names may be
# passed as arguments (the benchmarks add theirs).
set -euo pipefail
packages=(g++ make cmake libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev ca-certificates libgtest-dev clang-tidy nginx openssl prometheus "$@")
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
