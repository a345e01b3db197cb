#!/usr/bin/env bash
# The Windows build of the core, velmora-cli and velmora-device, cross-compiled with mingw-w64, and its
# tests under Wine. Installs what is missing, like the other commands.
#   scripts/windows.sh build             build into build-windows/ and pack the release archive
#   scripts/windows.sh test LINUX_BUILD  build, run the test suites under Wine, then the loopback checks
#                                        against Linux programs from LINUX_BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${WINDOWS_BUILD_DIR:-build-windows}
WINE=/usr/lib/wine/wine64 # Debian 12 keeps the 64-bit loader off PATH
ARCHIVE=velmora-windows-x86_64.zip

install_missing() {
    local missing=()
    for package in g++-mingw-w64-x86-64-posix wine64 wine zip cmake ninja-build googletest; do
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
        [ "$status" = "install ok installed" ] || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    # With recommends: that is the Wine these scripts were tested with.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
}

build() {
    install_missing
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" -j"$(nproc)"
    x86_64-w64-mingw32-strip "$BUILD_DIR/cli/velmora-cli.exe" "$BUILD_DIR/tools/velmora-device.exe"
    pack
}

# The release archive: the two programs, the Windows part of the README and the dissector.
pack() {
    local stage
    stage=$(mktemp -d)
    mkdir "$stage/velmora"
    cp "$BUILD_DIR/cli/velmora-cli.exe" "$BUILD_DIR/tools/velmora-device.exe" tools/wireshark/velmora.lua LICENSE \
        "$stage/velmora/"
    # The README's Windows section, from its heading to the next heading of the same level.
    awk '/^## On Windows/ {on = 1; print; next} on && /^## / {exit} on' README.md >"$stage/velmora/README.md"
    cp examples/*.txt "$stage/velmora/"
    rm -f "$BUILD_DIR/$ARCHIVE"
    (cd "$stage" && zip -q -r "$OLDPWD/$BUILD_DIR/$ARCHIVE" velmora)
    rm -rf "$stage"
    echo "windows: $BUILD_DIR/$ARCHIVE"
}

test_windows() {
    local linux_build=${1:?the Linux build folder, for velmora-cli on the Linux side}
    build
    # A fresh prefix in a temporary folder; its wineserver runs on its own, so it holds no test's output
    # open, and is stopped at the end whatever happens.
    WINEPREFIX=$(mktemp -d)
    export WINEPREFIX WINEDEBUG=-all
    trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
    /usr/lib/wine/wineserver -p 300 >/dev/null 2>&1 </dev/null
    timeout 120 "$WINE" cmd /c exit >/dev/null 2>&1 </dev/null
    # The timeouts bound a hung test: Wine's first start is done, the suites take about half a minute.
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 60
    timeout 300 bash tests/windows/loopback_test.sh "$BUILD_DIR" "$linux_build" "$WINE"
}

case "${1:-}" in
build) build ;;
test) test_windows "${2:-}" ;;
*)
    echo "usage: $0 build | test LINUX_BUILD" >&2
    exit 2
    ;;
esac
