#!/usr/bin/env bash
# Installs the Debian packages one command needs, and only those that are missing, so a second run costs
# a few dpkg look-ups and no network.
#   scripts/install-deps.sh build   building the console and the demo device
#   scripts/install-deps.sh run     the same, and a font with Chinese characters for the console's labels
#   scripts/install-deps.sh test    building everything and running every test
#   scripts/install-deps.sh ci      the tests, and the tools only CI uses (clang, its sanitizer runtimes,
#                                   clang-format, the fresh-machine check's mmdebstrap)
# Nothing here starts or enables a service: the tests start their own Redis, from redis-tools.
set -euo pipefail

build=(build-essential cmake ninja-build pkg-config libicu-dev nlohmann-json3-dev libpcre2-dev qt6-base-dev
    libgl-dev qt6-translations-l10n libpcap-dev libpugixml-dev)
run=(fonts-wqy-microhei)
# locales: the sources a test compiles a comma-decimal locale from, into a folder of its own.
# dbus-daemon for dbus-run-session; dbus-x11 satisfies the session bus the accessibility stack asks for,
# which would otherwise bring dbus-user-session, and with it systemd and the system bus service.
# libxml2-utils: xmllint, which checks velmora-cli's JUnit report against the schema.
# xauth: xvfb-run's, for the plot benchmark on a display that paints.
# nftables and iproute2: a test silences a device inside a network namespace of its own (no service).
test=(libgtest-dev libgmock-dev libbenchmark-dev pybind11-dev python3-dev python3-pytest python3-pytest-xdist
    python3-redis redis-tools libhiredis-dev scdoc lintian man-db socat locales tshark desktop-file-utils
    libxml2-utils xvfb xauth xdotool dbus-daemon dbus-x11 at-spi2-core python3-pyatspi nftables iproute2)
ci=(clang libclang-rt-14-dev clang-format ccache mmdebstrap)

case "${1:-}" in
build) packages=("${build[@]}") ;;
run) packages=("${build[@]}" "${run[@]}") ;;
test) packages=("${build[@]}" "${test[@]}") ;;
ci) packages=("${build[@]}" "${test[@]}" "${ci[@]}") ;;
*)
    echo "usage: scripts/install-deps.sh build | run | test | ci" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "install-deps: these Debian packages are missing: ${missing[*]}" >&2
        echo "install-deps: installing them needs root: run as root, install sudo, or ask your administrator" >&2
        exit 1
    fi
    sudo="sudo"
fi
echo "Installing missing packages: ${missing[*]}"
install() {
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}
# The package lists are fetched only when what is there does not have every package.
if ! install; then
    $sudo apt-get update -q
    install
fi
