#!/usr/bin/env bash
# Installs what is missing, builds vuskd in each test configuration with warnings as errors
# and runs every test in each build. Non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

# test_tree DIR CMAKE-ARGS...: configures DIR (warnings are errors here), builds it and runs
# every test in it. Environment set on the call reaches the tests.
test_tree() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DVUSK_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j2
}

# A distribution's release build: optimised, fortified, stack-protected, full RELRO, PIE.
hardened_cxx="-O3 -D_FORTIFY_SOURCE=3 -fstack-protector-strong -fstack-clash-protection -fcf-protection"
hardened_ld="-Wl,-z,relro,-z,now"
test_tree build-release -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$hardened_cxx" -DCMAKE_EXE_LINKER_FLAGS="$hardened_ld"

# Address and undefined-behaviour sanitizers.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    test_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DVUSK_SANITIZE=ON
