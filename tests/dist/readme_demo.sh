#!/usr/bin/env bash
# The README's demo as written: scripts/demo.sh (on the built tree, without a terminal,
# console lines into a file) and the README's client commands against it on port 2121,
# then SIGTERM, which must end the daemon with exit code 0. Runs in a network namespace
# of its own, so port 2121 is ours alone; exit code 77 (skip) where that is not possible.
# Usage: readme_demo.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
src=$1
build=$2

if [ -z "${VUSK_IN_NETNS:-}" ]; then
    command -v ip >/dev/null && unshare -rn true 2>/dev/null || { echo "no network namespace"; exit 77; }
    VUSK_IN_NETNS=1 exec unshare -rn bash "$0" "$@"
fi
ip link set lo up

tmp=$(mktemp -d)
pid=
cleanup() {
    [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    tr -d '\r' <"$tmp/console.txt" >&2 || true
    exit 1
}

VUSK_BUILD_DIR=$build VUSK_DEMO_DIR=$tmp/demo bash "$src/scripts/demo.sh" </dev/null >"$tmp/console.txt" 2>&1 &
pid=$!
for _ in $(seq 300); do
    grep -q "Press ALT+Q to quit" "$tmp/console.txt" && break
    kill -0 "$pid" 2>/dev/null || fail "the demo ended"
    sleep 0.1
done
grep -q "Press ALT+Q to quit" "$tmp/console.txt" || fail "the demo does not listen"

# The client commands: the code block that follows the README's description of the demo.
mapfile -t commands < <(awk '/^The demo \(first command\)/ { found = 1 } found && /^```sh/ { inside = 1; next }
    inside && /^```/ { exit } inside { print }' "$src/README.md")
[ "${#commands[@]}" -ge 2 ] || fail "the README lost its client commands"
for command in "${commands[@]}"; do
    echo "\$ $command"
    rc=0
    out=$(cd "$tmp" && timeout 60 bash -c "$command" </dev/null 2>&1) || rc=$?
    echo "$out"
    [ "$rc" -eq 0 ] || fail "exit code $rc: $command"
    # A listing command lists the demo's root (which holds pub) or pub itself (readme.txt);
    # the transfers are checked by the files they leave below.
    case "$command" in
    *" -O "* | *" -T "* | *mirror*) ;;
    *) grep -qE "readme\.txt|pub" <<<"$out" || fail "no listing: $command" ;;
    esac
done
root=$tmp/demo/root
for copy in "$tmp/readme.txt" "$root/incoming/readme.txt" "$tmp/pub-copy/readme.txt" "$root/incoming/copy/readme.txt"; do
    cmp -s "$root/pub/readme.txt" "$copy" || fail "not a copy of pub/readme.txt: $copy"
done

kill -TERM "$pid"
rc=0
timeout 30 tail --pid="$pid" -f /dev/null || fail "the daemon did not stop on SIGTERM"
wait "$pid" || rc=$?
pid=
[ "$rc" -eq 0 ] || fail "exit code $rc after SIGTERM"
grep -q ": USER demo" "$tmp/console.txt" || fail "the console shows no commands"
echo "demo OK"
