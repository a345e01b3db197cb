#!/bin/bash
# Run by fresh_debian.sh inside the fresh root, as its root user, with the environment a login gives.
set -euo pipefail

fail() {
    echo "fresh_debian: $*" >&2
    exit 1
}
# Every live process of the root's PID namespace but this script (its PID 1) and the listing itself:
# what a command left running. Builtins only, so the listing starts no process of its own.
leftovers() {
    local self=$BASHPID dir pid state ppid comm
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [ "$pid" = 1 ] || [ "$pid" = "$self" ] && continue
        read -r _ _ state ppid _ <"$dir/stat" 2>/dev/null || continue
        [ "$ppid" = "$self" ] || [ "$state" = Z ] && continue
        read -r comm <"$dir/comm" 2>/dev/null || continue
        echo "$pid $comm"
    done
}
services() {
    find /etc/systemd/system /etc/rc2.d -name '*.service' -o -name 'S*' 2>/dev/null | sort
}

echo "fresh_debian: localhost resolves to $(getent ahosts localhost | awk '{print $1}' | uniq | tr '\n' ' ')"
services >/tmp/services-before
cd /root/velmora

echo "=== fresh root: ./quickstart run (no display)"
set +e
./quickstart run >/tmp/run.log 2>&1
status=$?
set -e
tail -5 /tmp/run.log
[ "$status" -ne 0 ] && grep -q "No display" /tmp/run.log ||
    fail "./quickstart run did not build and stop for want of a display (exit $status)"
[ -x build/console/velmora ] && [ -x build/tools/velmora-device ] || fail "./quickstart run built no console"
for tool in libgtest-dev libbenchmark-dev python3-pytest xvfb redis-tools redis-server lintian tshark clang; do
    if [ "$(dpkg-query -W -f='${Status}' "$tool" 2>/dev/null || true)" = "install ok installed" ]; then
        fail "./quickstart run installed the test tool $tool"
    fi
done
[ -z "$(leftovers)" ] || fail "./quickstart run left processes running: $(leftovers | tr '\n' ' ')"
services >/tmp/services-after
diff /tmp/services-before /tmp/services-after || fail "./quickstart run enabled a service"
echo "fresh root: ./quickstart run installed no test tool and left nothing running"

echo "=== fresh root: ./quickstart test (as root)"
./quickstart test
[ -z "$(leftovers)" ] || fail "./quickstart test left processes running: $(leftovers | tr '\n' ' ')"
services >/tmp/services-after
diff /tmp/services-before /tmp/services-after || fail "./quickstart test enabled a service"

echo "=== fresh root: the Debian package installs, compiles its Python byte code, and purges to nothing"
(cd build && cpack -G DEB >/dev/null)
DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./build/velmora_*_amd64.deb >/tmp/install.log 2>&1 ||
    { cat /tmp/install.log; fail "the package does not install"; }
site=/usr/lib/python3/dist-packages/velmora
ls "$site"/__pycache__/*.pyc >/dev/null 2>&1 || fail "the package's postinst compiled no byte code"
python3 -c 'import velmora, velmora.pytest_plugin, velmora.locks'
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q velmora >/tmp/purge.log 2>&1 ||
    { cat /tmp/purge.log; fail "the package does not purge"; }
[ ! -e "$site" ] || fail "purging the package left $(find "$site" | tr '\n' ' ')"
echo "fresh root: package installed, byte code compiled, purged leaving nothing"

echo "=== fresh root: ./quickstart test (as a user without root, every package there)"
runuser -u tester -- /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/tester TERM=dumb \
    /bin/sh -c 'cd ~/velmora && ./quickstart test'
[ -z "$(leftovers)" ] || fail "./quickstart test as a user left processes running: $(leftovers | tr '\n' ' ')"
