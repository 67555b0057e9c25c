#!/usr/bin/env bash
# `cmake --install` of a built tree into temporary places: the files land where vuskd(8)
# and the README say, the unit names the installed daemon, the man pages render without
# warnings and document every setting of the example configuration.
# Usage: install_test.sh SOURCE-DIR BUILD-DIR [verify]
#   verify: check the installed unit with systemd-analyze instead (exit 77 when missing).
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
    exit 0
fi

# The packager's way: a staging directory under the final prefix.
DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr/local >/dev/null
root="$tmp/stage/usr/local"
for f in sbin/vuskd bin/vuskacct share/man/man8/vuskd.8 share/man/man8/vuskacct.8 \
    share/doc/vuskd/vuskd.cfg share/doc/vuskd/README.md lib/systemd/system/vuskd.service; do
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

# The man pages render without warnings.
if command -v man >/dev/null; then
    for page in vuskd vuskacct; do
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/share/man/man8/$page.8" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$page.8: $warnings"
    done
fi
echo "installed layout OK"
