#!/usr/bin/env bash
# `cmake --install` of a built tree into temporary places: the files land where vuskd(8)
# and the README say, the unit names the installed daemon, the man pages render without
# warnings and document every setting of the example configuration.
# Usage: install_test.sh SOURCE-DIR BUILD-DIR [verify|security]
#   verify: check the installed unit with systemd-analyze instead (exit 77 when missing), and
#     the sysusers.d entry with systemd-sysusers in a scratch root when it is installed.
#   security: the installed unit's exposure as systemd-analyze rates it offline must be 2.0
#     or lower (exit 77 without systemd-analyze).
set -euo pipefail
src=$1
build=$2
mode=${3:-layout}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$mode" = verify ]; then
    command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
    cmake --install "$build" --prefix "$tmp/usr" >/dev/null
    unit="$tmp/usr/lib/systemd/system/vuskd.service"
    grep -qx "ExecStart=$tmp/usr/sbin/vuskd -s" "$unit" || fail "ExecStart does not name the installed daemon"
    # verify prints its findings and fails on errors; warnings about the unit are failures too.
    out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$unit" 2>&1) || { echo "$out"; fail "systemd-analyze verify"; }
    if grep -F "vuskd.service" <<<"$out"; then fail "systemd-analyze reports on the unit"; fi
    # The user the unit runs as comes from the sysusers.d entry installed beside it.
    grep -qx "User=vuskd" "$unit" || fail "the unit does not run as the user vuskd"
    sysusers="$tmp/usr/lib/sysusers.d/vuskd.conf"
    if command -v systemd-sysusers >/dev/null; then
        mkdir -p "$tmp/sysroot/etc"
        out=$(systemd-sysusers --root="$tmp/sysroot" "$sysusers" 2>&1) || { echo "$out"; fail "systemd-sysusers"; }
        grep -q "^vuskd:x:[0-9]*:[0-9]*:.*:/var/lib/vuskd:" "$tmp/sysroot/etc/passwd" ||
            fail "the sysusers.d entry makes no user vuskd with home /var/lib/vuskd"
    fi
    exit 0
fi

if [ "$mode" = security ]; then
    command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
    cmake --install "$build" --prefix "$tmp/usr" >/dev/null
    unit="$tmp/usr/lib/systemd/system/vuskd.service"
    out=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) || true
    figure=$(sed -n 's/.*Overall exposure level for vuskd\.service: \([0-9][0-9.]*\).*/\1/p' <<<"$out")
    [ -n "$figure" ] || { echo "$out"; fail "systemd-analyze security printed no exposure level"; }
    echo "exposure of the installed unit: $figure"
    awk -v f="$figure" 'BEGIN { exit !(f <= 2.0) }' || { echo "$out"; fail "exposure $figure is above 2.0"; }
    exit 0
fi

# The packager's way: a staging directory under the final prefix.
DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr/local >/dev/null
root="$tmp/stage/usr/local"
for f in sbin/vuskd bin/vuskacct share/man/man8/vuskd.8 share/man/man8/vuskacct.8 \
    share/doc/vuskd/vuskd.cfg share/doc/vuskd/README.md lib/systemd/system/vuskd.service \
    lib/sysusers.d/vuskd.conf; do
    [ -f "$root/$f" ] || fail "$f not installed"
done
[ -x "$root/sbin/vuskd" ] && [ -x "$root/bin/vuskacct" ] || fail "programs not executable"
grep -qx "ExecStart=/usr/local/sbin/vuskd -s" "$root/lib/systemd/system/vuskd.service" ||
    fail "ExecStart does not name /usr/local/sbin/vuskd"

# The installed programs run: banner and usage, exit code 0.
(cd "$tmp" && "$root/sbin/vuskd" </dev/null | tr -d '\r' | grep -qx "Usage:") || fail "installed vuskd"
(cd "$tmp" && "$root/bin/vuskacct" </dev/null | tr -d '\r' | grep -qx "Usage:") || fail "installed vuskacct"

# Every [vuskd] key of the example configuration, set or shown commented out, is a
# "key: value" line without a trailing comment and is described in vuskd(8).
cfg="$root/share/doc/vuskd/vuskd.cfg"
keys=$(awk '/^\[/ { s = $0; next } s == "[vuskd]" && /^#? ?[a-z_]+: / { sub(/^# ?/, ""); sub(/:.*/, ""); print }' "$cfg")
[ "$(wc -l <<<"$keys")" -ge 10 ] || fail "example configuration lost its [vuskd] keys"
for key in $keys; do
    grep -qw -- "$key" "$root/share/man/man8/vuskd.8" || fail "vuskd.8 does not describe $key"
done
if grep -nE '^[^#;[].*(;|#)' <(sed -n '/^\[vuskd\]/,/^\[drives\]/p' "$cfg"); then
    fail "a comment after a value in the example configuration"
fi

# The README's service set-up, as written but for the places: the staged prefix for
# /usr/local (programs found on PATH there) and a scratch directory for /var/lib/vuskd. The
# systemctl and journalctl lines need a running systemd and are left out, and so is
# systemd-sysusers, which would add the user vuskd to this system: the directories go to
# whoever runs the test instead. The daemon is then started the way the unit starts it
# (vuskd -s in its working directory) and must greet.
state="$tmp/var/lib/vuskd"
mapfile -t setup < <(awk '/^```sh/ { inside = 1; n = 0; next } inside && /^```/ { inside = 0; if (found) exit; next }
    inside { lines[n++] = $0; if (index($0, "systemctl enable")) found = 1 }
    END { if (found) for (i = 0; i < n; i++) print lines[i] }' "$src/README.md")
[ "${#setup[@]}" -ge 4 ] || fail "the README lost its service set-up"
for command in "${setup[@]}"; do
    case "$command" in systemctl* | journalctl* | systemd-sysusers*) continue ;; esac
    command=${command//-o vuskd -g vuskd/-o $(id -u) -g $(id -g)}
    command=${command//\/var\/lib\/vuskd/$state}
    command=${command//\/usr\/local/$root}
    out=$(cd "$tmp" && PATH="$root/bin:$root/sbin:$PATH" bash -c "$command" 2>&1 </dev/null) ||
        { echo "$out"; fail "exit code $?: $command"; }
done
for f in vuskd.cfg vuskd.usr vuskd.sha scripts temp; do
    [ -e "$state/$f" ] || fail "the service set-up left no $f"
done
grep -qx "WorkingDirectory=/var/lib/vuskd" "$root/lib/systemd/system/vuskd.service" ||
    fail "the unit does not run in /var/lib/vuskd"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$state" && exec "$root/sbin/vuskd" -s -p"$port" </dev/null >"$tmp/service.txt" 2>&1) &
daemon=$!
greeting=
for _ in $(seq 100); do
    greeting=$(python3 -c "import socket,sys; s=socket.create_connection(('127.0.0.1',$port),2); s.settimeout(5); sys.stdout.write(s.recv(200).decode())" 2>/dev/null) && break
    sleep 0.1
done
kill -TERM "$daemon"
wait "$daemon" || fail "the service's daemon ended with $? on SIGTERM"
[[ $greeting == 220* ]] || { cat "$tmp/service.txt"; fail "the service's daemon did not greet"; }

# The man pages render without warnings.
if command -v man >/dev/null; then
    for page in vuskd vuskacct; do
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/share/man/man8/$page.8" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$page.8: $warnings"
    done
fi
echo "installed layout OK"
