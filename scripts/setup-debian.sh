#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the oracles need, and only those that are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev ccache pkg-config
  libgtest-dev libbenchmark-dev libutfcpp-dev libboost-dev libtbbmalloc2
  libpng-dev libgeotiff-dev liblcms2-dev liblcms2-utils
  libtinyxml-dev zlib1g-dev libproj-dev
  libcurl4-openssl-dev libssl-dev ca-certificates curl openssl
  libopenjp2-tools grokj2k-tools libopenjp2-7-dev python3
  gdal-bin geotiff-bin libxml2-utils hyperfine
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
