#!/usr/bin/env bash
# The README's two commands on a truly fresh machine: a minimal Debian 12 root (mmdebstrap's minbase,
# from this machine's own apt sources, Debian's stock /etc/hosts with localhost on 127.0.0.1 and ::1),
# a clean clone of this repository's HEAD copied in, and then, exactly as written:
#   1. as root, ./quickstart run with no display: it builds the console and the demo device, installs no
#      test tool, starts no service, and stops saying it needs a display;
#   2. as root, ./quickstart test: every test passes;
#   3. as a user who cannot become root, in a clone of their own, ./quickstart test with the packages
#      already there: it installs nothing and every test passes.
# The root lives in its own mount and PID namespaces, so nothing it mounts or starts outlives the
# check. Needs root on the host (and mmdebstrap, which scripts/install-deps.sh ci installs).
#   tests/fresh/fresh_debian.sh [--keep]    --keep leaves the root in place and prints where
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
keep=${1:-}
if [ "$(id -u)" -ne 0 ]; then
    echo "fresh_debian: making and entering a Debian root needs root" >&2
    exit 1
fi
command -v mmdebstrap >/dev/null || { echo "fresh_debian: mmdebstrap is not installed" >&2; exit 1; }

work=$(mktemp -d "${VELMORA_FRESH_DIR:-/var/tmp}/velmora-fresh-XXXXXX")
[ "$keep" = "--keep" ] && echo "fresh_debian: the root stays in $work/root" || trap 'rm -rf "$work"' EXIT
root=$work/root

# This machine's own Debian sources for bookworm (the root trusts Debian's keys through its own
# debian-archive-keyring).
/usr/bin/python3 "$repo/scripts/debian-sources.py" >"$work/sources.list"
echo "fresh_debian: sources"
sed 's/^/  /' "$work/sources.list"

start=$SECONDS
mmdebstrap --variant=minbase --mode=root --quiet bookworm "$root" "$work/sources.list"
echo "fresh_debian: minbase root made in $((SECONDS - start)) s"

# What a Debian installer writes: localhost on both loopback addresses, the resolver giving ::1 first.
cat >"$root/etc/hosts" <<'EOF'
127.0.0.1	localhost
127.0.1.1	fresh-debian

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A user without root: minbase has no useradd, so the account is written as useradd would.
echo "tester:x:1000:1000:tester:/home/tester:/bin/sh" >>"$root/etc/passwd"
echo "tester:x:1000:" >>"$root/etc/group"
echo "tester:!:19000:0:99999:7:::" >>"$root/etc/shadow"
git clone -q "$repo" "$root/root/velmora"
git clone -q "$repo" "$root/home/tester/velmora"
chown -R 1000:1000 "$root/home/tester"
cp "$repo/tests/fresh/inside.sh" "$root/inside.sh"

# The root's package downloads come from this machine's cache (and add to it).
unshare --mount --pid --fork --kill-child /bin/sh -euc '
    root=$1
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount --bind /var/cache/apt/archives "$root/var/cache/apt/archives"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root TERM=dumb /bin/bash /inside.sh
' fresh "$root"
echo "fresh_debian: passed in $((SECONDS - start)) s"
