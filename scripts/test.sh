#!/usr/bin/env bash
# Installs what is missing, builds vuskd in each test configuration with warnings as errors
# and runs the tests: every test in the release and address/undefined-sanitizer builds, the
# tests with more than one thread or process in the thread-sanitizer build. Then builds the
# fuzz targets with clang and runs each briefly on its corpus. Non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

# test_tree DIR CMAKE-ARGS...: configures DIR (warnings are errors here), builds it and runs
# every test in it (only those matching $tests when set). Environment set on the call
# reaches the tests.
test_tree() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DVUSK_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j2 ${tests:+-R "$tests"}
}

# A distribution's release build: optimised, fortified, stack-protected, full RELRO, PIE.
hardened_cxx="-O3 -D_FORTIFY_SOURCE=3 -fstack-protector-strong -fstack-clash-protection -fcf-protection"
hardened_ld="-Wl,-z,relro,-z,now"
test_tree build-release -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$hardened_cxx" -DCMAKE_EXE_LINKER_FLAGS="$hardened_ld"

# Address and undefined-behaviour sanitizers.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    test_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DVUSK_SANITIZE=ON

# Thread sanitizer: the slot table, the control connection and its gate, the listener, the
# daemon end to end, account files shared between processes, the data connection's accept
# thread and its hand-over to transfers, accepts racing waits on one listener, two daemons
# sharing one directory, IPv6 on the running daemon and on data connections, the metrics
# endpoint's thread, ABOR and STAT while transfers run, the PROXY protocol, sessions per
# address and bans on the running daemon and the table behind them, the sharing gate between
# the threads of one process and the files the daemon's sessions share with other processes,
# and the harness's own check that a child's sanitizer report fails a test.
tests='^(SlotTableTest|Gate|SharingGateTest|SharedFilesTest|RecordFileTest|ReadControlLine|SessionEnd|Listener|Daemon\.|Storm|LoginTest|NavigationTest|AccountFilesTest|AccountFilesUnderKills|AccessRulesGroupTest|AcctTest|ChildSanitizerReports|DataRulesTest|PortRangeTest|InstancesTest|Ipv6Test|DataConnection\.(IpvSix|ConnectionOpenedBefore|RepeatedPassive)|NonBlockingAccept|SockAddr\.Ipv|MetricsEndpoint|WorkGateTest|Abort|ProxyTest|AddressLimitsTest|AddressGuardTest|e2e_)' \
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    test_tree build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUSK_TSAN=ON

# Fuzz targets: clang with libFuzzer, each target about 20 s on its checked-in corpus.
CXX=clang++ cmake -S . -B build-fuzz -DVUSK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUSK_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target vusk_fuzz
bash tests/fuzz/run.sh build-fuzz -max_total_time=20
