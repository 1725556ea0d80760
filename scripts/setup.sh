#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run the
# demo. Idempotent: only what is missing is installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  libpam0g-dev libpam-wrapper libnss-wrapper
  nlohmann-json3-dev
  libc-bin          # gencat
  hostname procps   # hostname --fqdn, ps
  net-tools ethtool sysstat linux-perf
  curl               # the exporter's tests fetch /metrics
  libmicrohttpd-dev  # morvek-exporter's HTTP server
  libgnutls28-dev zlib1g-dev libyaml-dev libcrypt-dev  # its HTTPS, gzip, web configuration, bcrypt
  prometheus         # promtool and the server the exporter's tests scrape with
  systemd            # systemd-analyze checks the service unit
  groff-base         # the man pages' check
  libncurses-dev     # morvek-top's screen
  tmux               # morvek-top's tests run it in a terminal of tmux
  clang-16 libclang-rt-16-dev  # the fuzz targets (libFuzzer)
  debhelper dpkg-dev fakeroot lintian  # scripts/package.sh and its check
  logrotate          # the logrotate file's check
  file               # the package's check: stripped programs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
