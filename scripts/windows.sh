#!/usr/bin/env bash
# The Windows build: the console (velmora.exe, a native Win32 dialog), velmora-cli and velmora-device,
# cross-compiled with mingw-w64, and their tests under Wine. Installs what is missing, like the other
# commands.
#   scripts/windows.sh build             build into build-windows/, pack the release archive and the installer
#   scripts/windows.sh test LINUX_BUILD  build, run the test suites under Wine, then the loopback checks
#                                        against Linux programs from LINUX_BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${WINDOWS_BUILD_DIR:-build-windows}
WINE=/usr/lib/wine/wine64 # Debian 12 keeps the 64-bit loader off PATH
ARCHIVE=velmora-windows-x86_64.zip
INSTALLER=velmora-setup-1.0.0.1.exe

install_missing() {
    local missing=()
    for package in g++-mingw-w64-x86-64-posix wine64 wine zip cmake ninja-build googletest icoutils nsis \
        xvfb xauth fonts-noto-cjk; do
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
    x86_64-w64-mingw32-strip "$BUILD_DIR/cli/velmora-cli.exe" "$BUILD_DIR/tools/velmora-device.exe" \
        "$BUILD_DIR/console_win32/velmora.exe"
    pack
}

# The release archive and the installer: the three programs, the Windows part of the README, the
# reply scripts and the dissector.
pack() {
    local stage
    stage=$(mktemp -d)
    mkdir "$stage/velmora"
    cp "$BUILD_DIR/console_win32/velmora.exe" "$BUILD_DIR/cli/velmora-cli.exe" "$BUILD_DIR/tools/velmora-device.exe" \
        tools/wireshark/velmora.lua LICENSE "$stage/velmora/"
    # The README's Windows section, from its heading to the next heading of the same level.
    awk '/^## On Windows/ {on = 1; print; next} on && /^## / {exit} on' README.md >"$stage/velmora/README.md"
    cp examples/*.txt "$stage/velmora/"
    rm -f "$BUILD_DIR/$ARCHIVE" "$BUILD_DIR/$INSTALLER"
    (cd "$stage" && zip -q -r "$OLDPWD/$BUILD_DIR/$ARCHIVE" velmora)
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
    makensis -V2 -DSOURCE="$stage/velmora" -DOUTPUT="$PWD/$BUILD_DIR/$INSTALLER" -DVERSION="$version" \
        packaging/windows/velmora.nsi
    rm -rf "$stage"
    echo "windows: $BUILD_DIR/$ARCHIVE, $BUILD_DIR/$INSTALLER"
}

# A display for the console's windows: Xvfb on the first free display number.
start_display() {
    local number
    for number in $(seq 90 120); do
        [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] && continue
        Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 </dev/null &
        XVFB_PID=$!
        export DISPLAY=":$number"
        for _ in $(seq 50); do
            [ -e "/tmp/.X11-unix/X$number" ] && return 0
            sleep 0.1
        done
    done
    echo "no X display could be started" >&2
    return 1
}

test_windows() {
    local linux_build=${1:?the Linux build folder, for velmora-cli on the Linux side}
    build
    # A fresh prefix in a temporary folder; its wineserver runs on its own, so it holds no test's output
    # open, and is stopped at the end whatever happens.
    WINEPREFIX=$(mktemp -d)
    export WINEPREFIX WINEDEBUG=-all
    XVFB_PID=""
    trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; [ -z "$XVFB_PID" ] || kill "$XVFB_PID"' EXIT
    start_display
    /usr/lib/wine/wineserver -p 300 >/dev/null 2>&1 </dev/null
    timeout 120 "$WINE" cmd /c exit >/dev/null 2>&1 </dev/null
    # Without a window manager, Wine stalls whenever a window it manages is hidden; the console's
    # Chinese texts need a CJK font behind the dialog font.
    timeout 60 "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 </dev/null
    for font in 'MS Shell Dlg' 'MS Shell Dlg 2'; do
        timeout 60 "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
            /v "$font" /d 'Noto Sans CJK SC' /f >/dev/null 2>&1 </dev/null
    done
    # The timeouts bound a hung test: Wine's first start is done, the suites take about half a minute.
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 60
    timeout 300 bash tests/windows/loopback_test.sh "$BUILD_DIR" "$linux_build" "$WINE"
    timeout 300 bash tests/windows/package_test.sh "$BUILD_DIR" "$INSTALLER" "$WINE"
}

case "${1:-}" in
build) build ;;
test) test_windows "${2:-}" ;;
*)
    echo "usage: $0 build | test LINUX_BUILD" >&2
    exit 2
    ;;
esac
