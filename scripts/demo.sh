#!/usr/bin/env bash
# Installs what is missing, builds vuskd, sets up a demo directory (configuration, drive
# map, accounts, shares, files) and runs the daemon there on port 2121 in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

# VUSK_BUILD_DIR names a tree that is built already (the test suite's); VUSK_DEMO_DIR
# another place for the demo directory.
build=${VUSK_BUILD_DIR:-}
if [ -z "$build" ]; then
    bash scripts/install-deps.sh
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$(nproc)"
    build="$top/build"
fi

demo=${VUSK_DEMO_DIR:-$top/demo}
mkdir -p "$demo/root/pub" "$demo/root/incoming"
cd "$demo"
[ -f root/pub/readme.txt ] || printf 'Welcome to the vuskd demo server.\r\n' >root/pub/readme.txt
printf 'This is the public area.\r\nFiles here may be downloaded by everybody.\r\n' >root/pub/.vuskd.dirinfo

cat >vuskd.cfg <<CFG
# vuskd demo configuration
[vuskd]
ftp_port: 2121
default_timeout: 600
# what modern clients use: file dates, machine listings, rename, overwrite (see README)
extensions: 1
# TLS offered (AUTH TLS on this port, implicit TLS on 9990) with a self-signed certificate
tls: 1
tls_cert: $demo/vuskd.crt
tls_key: $demo/vuskd.key
tls_implicit_port: 9990

[drives]
# drive C: of the FTP name space is the demo's root directory
C: $demo/root

[accessrules]
anon=*|welcome=$demo/guest.txt
CFG
printf 'Hello guest: downloads only, please.\r\n' >guest.txt
# A self-signed certificate for 127.0.0.1, made once: clients accept it with -k (curl) or
# ssl:verify-certificate off (lftp).
if [ ! -f vuskd.crt ] || [ ! -f vuskd.key ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
        -days 365 -keyout vuskd.key -out vuskd.crt 2>/dev/null
fi
# The example site script (SITE HELLO, SITE DF) and the directory for its replies.
mkdir -p scripts temp
cp "$top/scripts/vdSITE.cmd" scripts/vdSITE.cmd

if [ ! -f vuskd.usr ]; then
    acct="$build/vuskacct"
    "$acct" -au demo demo >/dev/null
    "$acct" -au anonymous guest -g >/dev/null
    "$acct" -ag users >/dev/null
    "$acct" -am users demo >/dev/null
    # Everybody may list and read the whole drive; members of "users" may also write in incoming.
    "$acct" -as C: root r--v-r--v-r--v- 0 0 >/dev/null
    "$acct" -as C:/incoming incoming .----rw-v------- 0 0 >/dev/null
fi

echo "Demo directory: $demo (user demo, password demo; anonymous login with an e-mail address)"
echo "Extensions on: FEAT, EPSV, EPRT, MDTM, MFMT, MLSD, MLST, rename, overwrite, APPE and upload resume"
echo "TLS offered (self-signed certificate $demo/vuskd.crt): AUTH TLS on port 2121, implicit TLS on port 9990"
if command -v curl >/dev/null 2>&1; then
    # Once the server is up: a listing of /pub/ with curl, as any client would get it.
    (
        for _ in $(seq 50); do
            if curl -s -m 5 ftp://demo:demo@127.0.0.1:2121/pub/ -o /tmp/vuskd-demo-listing.$$ 2>/dev/null; then
                printf '\r\ncurl ftp://demo:demo@127.0.0.1:2121/pub/\r\n'
                sed 's/$/\r/' /tmp/vuskd-demo-listing.$$
                rm -f /tmp/vuskd-demo-listing.$$
                break
            fi
            sleep 0.2
        done
    ) &
fi
echo "Stop the server with Alt+Q (or Alt+X with sessions open) or Ctrl+C."
exec "$build/vuskd" -s -p2121
