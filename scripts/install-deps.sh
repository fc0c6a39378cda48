#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Quick when all are present.
set -euo pipefail

packages=(
  build-essential clang lld cmake ninja-build pkg-config ccache git
  protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libgrpc++-dev
  libre2-dev libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcpp-httplib-dev libssl-dev libarchive-dev libutf8proc-dev uuid-dev
  libvterm-dev libgtest-dev libgmock-dev openssl hyperfine curl
  libavahi-client-dev avahi-daemon avahi-utils dbus
  python3-serial python3-grpcio tmux
  socat netcat-openbsd iperf3 openssh-server openssh-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
