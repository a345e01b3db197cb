#!/usr/bin/env bash
# Builds the Debian package from a configured build, checks its contents and dependencies, unpacks it
# into a throwaway root and runs the unpacked velmora-device and velmora once, on loopback only.
set -euo pipefail
build_dir=$(realpath "${1:-build}")
address=127.0.3.1

rm -f "$build_dir"/velmora_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/velmora_*_amd64.deb)
echo "package: $(basename "$deb")"

contents=$(dpkg-deb -c "$deb")
echo "$contents" | awk '{print $6}' | grep -v '/$'
for path in ./usr/bin/velmora ./usr/bin/velmora-device ./usr/bin/velmora-cli ./usr/share/applications/velmora.desktop \
    ./usr/share/icons/hicolor/48x48/apps/velmora.png ./usr/share/icons/hicolor/scalable/apps/velmora.svg \
    ./usr/lib/x86_64-linux-gnu/wireshark/plugins/velmora.lua ./usr/lib/python3/dist-packages/velmora/__init__.py \
    ./usr/lib/python3/dist-packages/velmora/pytest_plugin.py \
    ./usr/lib/python3/dist-packages/velmora-1.0.0.1.dist-info/entry_points.txt \
    ./usr/share/doc/velmora/copyright ./usr/share/doc/velmora/changelog.Debian.gz \
    ./usr/share/doc/velmora/README.md.gz ./usr/share/doc/velmora/examples/demo-replies.txt \
    ./usr/share/doc/velmora/examples/demo-check.txt \
    ./usr/share/man/man1/velmora.1.gz ./usr/share/man/man1/velmora-cli.1.gz ./usr/share/man/man1/velmora-device.1.gz; do
    grep -q " $path\$" <<<"$contents" || { echo "missing from the package: $path"; exit 1; }
done

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q "dist-packages/velmora/_velmora.cpython-.*\.so" <<<"$contents" || { echo "missing: the Python extension"; exit 1; }
for library in libqt6widgets6 libqt6core6 libicu72 qt6-qpa-plugins python3; do
    grep -q "$library" <<<"$depends" || { echo "missing dependency: $library"; exit 1; }
done
# apt must be able to resolve every dependency on this Debian release.
apt-get install -s "$deb" >/dev/null

# lintian: every tag it prints is shown; errors fail the test. The package's own overrides (installed
# with it) say why a tag does not apply.
lintian_output=$(lintian --pedantic --tag-display-limit 0 "$deb" 2>&1 | grep -v "running with root privileges" || true)
[ -z "$lintian_output" ] && echo "lintian: clean" || echo "$lintian_output"
if grep -q "^E: " <<<"$lintian_output"; then
    echo "lintian reports errors"
    exit 1
fi

# The hardening tags are informational, so they are asked for by name: none may appear.
hardening=$(lintian -I --tag-display-limit 0 "$deb" 2>&1 | grep -E "hardening-" || true)
[ -z "$hardening" ] || { echo "lintian finds programs built without hardening:"; echo "$hardening"; exit 1; }
echo "lintian: no hardening tag"
# The maintainer scripts that compile and remove the Python byte code.
for script in postinst prerm; do
    dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 || { echo "the package has no $script"; exit 1; }
done
dpkg-deb -I "$deb" postinst | grep -q "py3compile -p velmora" || { echo "postinst does not compile the byte code"; exit 1; }
dpkg-deb -I "$deb" prerm | grep -q "py3clean -p velmora" || { echo "prerm does not remove the byte code"; exit 1; }

root=$(mktemp -d)
device_pid=""
cleanup() {
    [ -n "$device_pid" ] && kill "$device_pid" 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/velmora.desktop"
for page in velmora velmora-cli velmora-device; do
    rendered=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1.gz" 2>&1)
    grep -q "^NAME" <<<"$rendered" || { echo "man page $page does not render: $rendered"; exit 1; }
done
echo "man pages: render"

"$root/usr/bin/velmora-device" --address "$address" --connections 1 >"$root/device.log" &
device_pid=$!
reply=""
for _ in $(seq 50); do
    if { exec 3<>"/dev/tcp/$address/8899"; } 2>/dev/null; then
        printf '\x18\x96\x18\x20\x04\x00\x00\x00\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00MCU+' >&3
        reply=$(timeout 5 head -c 24 <&3 | od -An -tx1 | tr -d ' \n')
        exec 3>&-
        break
    fi
    sleep 0.1
done
wait "$device_pid"
device_pid=""
cat "$root/device.log"
[ "$reply" = "18961820040000001001000000000000000000004d43552b" ] ||
    { echo "unexpected reply from the installed velmora-device: $reply"; exit 1; }

# The installed Python package imports, and pytest finds its plugin through the entry point.
site="$root/usr/lib/python3/dist-packages"
PYTHONPATH="$site" /usr/bin/python3 -c 'import velmora; assert velmora.build_frame("MCU+").hex() == "18961820040000001001000000000000000000004d43552b"'
pytest_help=$(PYTHONPATH="$site" /usr/bin/python3 -m pytest --help)
grep -q -- "--velmora-address" <<<"$pytest_help" || { echo "pytest does not load the installed plugin by itself"; exit 1; }
# Naming the plugin as well, as the README and a build tree's tests do, must not register it twice.
pytest_help=$(PYTHONPATH="$site" /usr/bin/python3 -m pytest -p velmora.pytest_plugin --help 2>&1) ||
    { echo "pytest -p velmora.pytest_plugin fails beside the installed plugin: $pytest_help"; exit 1; }
grep -q -- "--velmora-pool" <<<"$pytest_help" || { echo "the installed plugin lacks --velmora-pool"; exit 1; }

# The installed console starts and keeps running until stopped (it would block on its modal window).
set +e
QT_QPA_PLATFORM=offscreen timeout 2 "$root/usr/bin/velmora" >/dev/null 2>&1
status=$?
set -e
[ "$status" -eq 124 ] || { echo "the installed velmora ended with status $status"; exit 1; }
echo "package test: 1 passed, 0 failed"
