#!/usr/bin/env bash
# Installs what building and testing vuskd needs (clang and its runtime libraries for the
# fuzz targets too, and the FTP clients and the load balancer the end-to-end tests run),
# skipping apt when all of it is present.
set -euo pipefail

packages=(g++ cmake make libgtest-dev libssl-dev curl lftp attr clang libclang-rt-dev
          openssl rclone ncftp tnftp inetutils-ftp python3-prometheus-client haproxy tzdata)
command -v python3 >/dev/null 2>&1 || packages+=(python3)
# A node that came with its own npm (some nodejs packages carry it) conflicts with Debian's npm.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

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

# The npm client the end-to-end tests run, in a directory of the tests' own; skipped when it
# is there already, so an offline machine that has it installed passes through.
node_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/node_modules"
if [ ! -f "$node_dir/basic-ftp/package.json" ]; then
    echo "Installing: basic-ftp (npm) into $node_dir"
    npm install --prefix "$(dirname "$node_dir")" --no-save --no-package-lock --no-audit --no-fund basic-ftp@5
fi
