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

# Starts the demo as the README's first command does, on the built tree; console into $1.
start_demo() {
    console=$1
    VUSK_BUILD_DIR=$build VUSK_DEMO_DIR=$tmp/demo bash "$src/scripts/demo.sh" </dev/null >"$console" 2>&1 &
    pid=$!
    for _ in $(seq 300); do
        grep -q "Press ALT+Q to quit" "$console" && return 0
        kill -0 "$pid" 2>/dev/null || fail "the demo ended"
        sleep 0.1
    done
    fail "the demo does not listen"
}

# The lines of the README's sh code block that holds a line matching $1.
sh_block() {
    awk -v want="$1" '/^```sh/ { inside = 1; n = 0; next }
        inside && /^```/ { inside = 0; if (found) exit; next }
        inside { lines[n++] = $0; if (index($0, want)) found = 1 }
        END { if (found) for (i = 0; i < n; i++) print lines[i] }' "$src/README.md"
}

start_demo "$tmp/console.txt"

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

# Started again in the same directory: the site script and the administrators' commands as
# the README shows them, each run where the README says (the demo's directory is demo/ beside
# the build tree), and SITE ADMIN EXIT ends the daemon with exit code 0.
start_demo "$tmp/console2.txt"
ln -s "$build" "$tmp/build"
mapfile -t site < <(sh_block "SITE HELLO")
[ "${#site[@]}" -ge 2 ] || fail "the README lost its site script commands"
expected=
for command in "${site[@]}"; do
    case "$command" in
    "# "*) expected+="${command#\# }"$'\n'; continue ;;
    esac
    command=${command//\/path\/to\/source/$src}
    echo "\$ $command"
    out=$(cd "$tmp/demo" && timeout 60 bash -o pipefail -c "$command" </dev/null 2>&1) || fail "exit code $?: $command"
    echo "$out"
done
[ "$(tr -d '\r' <<<"$out")"$'\n' = "$expected" ] || fail "the SITE HELLO answer differs from the README's"

mapfile -t admin < <(sh_block "SITE ADMIN EXIT")
[ "${#admin[@]}" -ge 3 ] || fail "the README lost its SITE ADMIN commands"
for command in "${admin[@]}"; do
    echo "\$ $command"
    out=$(cd "$tmp" && timeout 60 bash -o pipefail -c "$command" </dev/null 2>&1) || fail "exit code $?: $command"
    echo "$out"
    case "$command" in
    *"SITE ADMIN WHO"*) grep -qE "^< 200-  [0-9]+ +admin +Idle" <<<"$(tr -d '\r' <<<"$out")" ||
        fail "ADMIN WHO does not list the administrator's session" ;;
    esac
done
rc=0
timeout 30 tail --pid="$pid" -f /dev/null || fail "the daemon did not stop on SITE ADMIN EXIT"
wait "$pid" || rc=$?
pid=
[ "$rc" -eq 0 ] || fail "exit code $rc after SITE ADMIN EXIT"
echo "demo OK"
