#!/usr/bin/env bash
# The long fuzz run: 10^7 executions per target (or what the options given say instead).
# Usage: run_long.sh BUILD_DIR [libFuzzer options...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec bash "$here/run.sh" "$1" -runs=10000000 "${@:2}"
