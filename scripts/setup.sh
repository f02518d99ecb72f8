#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and non-interactive.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libsodium-dev
  libfmt-dev nlohmann-json3-dev libyaml-cpp-dev libcli11-dev
  libre2-dev libmnl-dev liblwip-dev
  libqrencode-dev libpng-dev libarchive-dev zlib1g-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-cryptography python3-dnspython python3-websockets python3-bcrypt apache2-utils
  tinyproxy zbar-tools openssl curl wrk
  libsystemd-dev systemd
  iproute2 iputils-ping iperf3 tcpdump nftables procps iptables coturn tshark conntrack
  tmux fish zsh bash-completion unicode-data
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
