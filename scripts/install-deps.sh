#!/usr/bin/env bash
# Installs every Debian package vum-dak needs to build, test and run.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config git ccache
  nlohmann-json3-dev libgtest-dev libgmock-dev
  libcurl4-openssl-dev
  # the control module stand-in's HTTP server: Boost.Beast over Boost.Asio,
  # header-only
  libboost-dev
  # run: media tools, process tools, namespaces
  ffmpeg procps psmisc iproute2 util-linux coreutils curl jq
  # media-server stand-in: nginx with its RTMP module
  nginx-light libnginx-mod-rtmp
  # upload targets for tests: FTP and SFTP servers on loopback
  python3 python3-pyftpdlib openssh-server openssh-client openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# Keep package scripts from starting nginx or sshd on the machine's own ports:
# tests and the demo start their own instances inside namespaces.
created_policy=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  created_policy=1
fi
trap '[ $created_policy -eq 1 ] && rm -f /usr/sbin/policy-rc.d' EXIT

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
