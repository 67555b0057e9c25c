#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build tree on its checked-in corpus and dictionary.
# Usage: run.sh BUILD_DIR [libFuzzer options...]   e.g. run.sh build-fuzz -max_total_time=25
# New inputs go to a scratch corpus; a crash leaves its input in tests/fuzz/findings/ (to be
# moved into the corpus once fixed). Non-zero when any target failed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
shift
findings="$here/findings"
failed=()
for target in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name="${target##*/fuzz_}"
    scratch="$(mktemp -d /tmp/vusk-fuzz-corpus.XXXXXX)"
    dict=()
    [ -f "$here/$name.dict" ] && dict=(-dict="$here/$name.dict")
    mkdir -p "$findings"
    log="$scratch.log"
    "$target" "${dict[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/$name-" "$@" "$scratch" "$here/corpus/$name" >"$log" 2>&1
    status=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    if [ "$status" -eq 0 ]; then
        printf '%-14s ok      %12s executions\n' "$name" "${runs:-?}"
    else
        printf '%-14s FAILED  %12s executions (exit %d)\n' "$name" "${runs:-?}" "$status"
        tail -n 40 "$log"
        failed+=("$name")
    fi
    rm -rf "$scratch" "$log"
done
rmdir "$findings" 2>/dev/null || true
[ "${#failed[@]}" -eq 0 ] || { echo "fuzz targets failed: ${failed[*]}"; exit 1; }
