#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the console need, and only those that are missing,
# so a second run costs a few dpkg look-ups and no network.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev libicu-dev nlohmann-json3-dev libpcre2-dev
    qt6-base-dev libgl-dev qt6-translations-l10n libpcap-dev
    clang libclang-rt-14-dev clang-format
    tshark desktop-file-utils
    pybind11-dev python3-dev python3-pytest python3-pytest-xdist python3-redis redis-server
    scdoc lintian man-db socat locales
    xvfb xdotool dbus at-spi2-core python3-pyatspi
)
# Running the console also wants a font with Chinese characters for its labels.
[ "${1:-}" = "--run" ] && packages+=(fonts-wqy-microhei)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# Says plainly what is needed when something must be installed and there is no way to become root.
need_root() {
    if [ -n "$sudo" ] && ! command -v sudo >/dev/null 2>&1; then
        echo "install-deps: installing Debian packages needs root: run as root, or install sudo" >&2
        exit 1
    fi
}

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing missing packages: ${missing[*]}"
    need_root
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The tests check that records read the same under a locale whose decimal mark is a comma.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    echo "Generating the de_DE.UTF-8 locale"
    need_root
    $sudo sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
    $sudo locale-gen >/dev/null
fi
