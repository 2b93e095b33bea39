#!/bin/sh
# velkor-sim without root: one line about the air, and the device still
# boots. Needs root to drop to an unprivileged user (setpriv); skips
# (status 77) otherwise.
sim="$1"
[ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null || exit 77
dir=$(mktemp -d /tmp/velkor-unprivileged-XXXXXX) || exit 1
chown 65534 "$dir"
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$sim" --state-dir "$dir/state" --run-for 3000 2>&1)
rm -rf "$dir"
lines=$(printf '%s\n' "$out" | grep -c 'velkor-sim: the air ')
printf '%s\n' "$out" | grep 'velkor-sim: the air '
[ "$lines" -eq 1 ] && printf '%s\n' "$out" | grep -q 'Startup complete' && exit 0
printf '%s\n' "$out" | tail -5
exit 1
