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
  python3 python3-cryptography python3-dnspython python3-websockets python3-bcrypt python3-jwt apache2-utils
  tinyproxy zbar-tools openssl curl wrk
  libsystemd-dev systemd
  iproute2 iputils-ping iperf3 tcpdump nftables procps iptables coturn tshark conntrack
  nmap dnsmasq-base python3-dnslib
  tmux fish zsh bash-completion unicode-data
  knot-dnsutils bind9-dnsutils
  unbound dnsmasq-base dnsperf
  chromium fonts-liberation
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb tesseract-ocr imagemagick python3-xlib python3-gi python3-dbus desktop-file-utils dbus-x11
)

# The web UI builds with the machine's Node.js and npm (Vite needs Node 20.19 or later; Debian's
# nodejs 18 is too old and is never installed here).
check_node() {
  local version major minor
  version=$(node --version 2>/dev/null || true)
  if [ -z "$version" ] || ! command -v npm >/dev/null 2>&1; then
    echo "setup: node (20.19 or later) and npm are needed to build the web UI; install them first" >&2
    exit 1
  fi
  IFS=. read -r major minor _ <<<"${version#v}"
  if [ "$major" -lt 20 ] || { [ "$major" -eq 20 ] && [ "$minor" -lt 19 ]; }; then
    echo "setup: node ${version} is too old for the web UI: 20.19 or later is needed" >&2
    exit 1
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  check_node
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
check_node
