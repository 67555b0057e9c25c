#!/usr/bin/env bash
# Installs what building and testing vuskd needs (clang and its runtime libraries for the
# fuzz targets too), skipping apt when all of it is present.
set -euo pipefail

packages=(g++ cmake make libgtest-dev libssl-dev curl lftp attr clang libclang-rt-dev)
command -v python3 >/dev/null 2>&1 || packages+=(python3)

missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
