#!/usr/bin/env bash
# Only platform/ may include operating-system headers; every other source folder goes
# through it. Prints offending lines and fails when any are found.
set -u
root=${1:-.}
pattern='#[[:space:]]*include[[:space:]]*<(unistd|fcntl|dirent|termios|spawn|poll|signal|pty|netdb|pthread)\.h>|#[[:space:]]*include[[:space:]]*<(sys|netinet|arpa)/'
hits=$(grep -rnE "$pattern" "$root"/server "$root"/session "$root"/accounts "$root"/support "$root"/acctmgr \
       --include='*.cpp' --include='*.hpp' 2>/dev/null)
hits2=$(grep -rnE "$pattern" "$root"/platform --include='*.hpp' 2>/dev/null)
if [ -n "$hits$hits2" ]; then
    echo "Operating-system headers outside platform/*.cpp:"
    printf '%s\n%s\n' "$hits" "$hits2" | sed '/^$/d'
    exit 1
fi
echo "OS headers only in platform/*.cpp: ok"
