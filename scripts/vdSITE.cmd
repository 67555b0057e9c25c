#!/bin/sh
# Example site script for vuskd. The daemon runs it for every SITE command of a logged-in
# user as:  sh scripts/vdSITE.cmd WORD ARG...  (the client's words, upper-cased, one per
# argument; the text exactly as typed is in $VD_PARAMS). Every line written to
# $VD_TEXTFILE is sent to the client as "200-line", followed by
# "200 SITE command completed."; writing nothing lets the daemon's own SITE words answer.
case "$1" in
HELLO)
    printf 'Hello %s, you are connected from %s.\r\n' "$VD_USERNAME" "$VD_HOSTIP" >"$VD_TEXTFILE"
    ;;
DF)
    # Free space of the file system that holds the daemon's directory.
    df -hP . | while IFS= read -r line; do
        printf '%s\r\n' "$line"
    done >"$VD_TEXTFILE"
    ;;
esac
