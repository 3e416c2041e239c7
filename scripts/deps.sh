#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: it installs only what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  mono-devel mono-mcs libmono-2.0-dev
  libmono-system-windows-forms4.0-cil libmono-system-web4.0-cil libmono-system-xml4.0-cil
  libpugixml-dev libcurl4-openssl-dev libzip-dev libssl-dev openssl
  curl
  libcpp-httplib-dev libpng-dev libpcre2-dev
  clang libclang-rt-14-dev
  file lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
