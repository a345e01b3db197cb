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
        xvfb xauth fonts-noto-cjk dpkg-dev flex bison; do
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

# Debian's source packages, for the libraries Debian does not build for mingw: deb-src lines with the
# same URIs and suites as the machine's own deb lines, added once.
ensure_sources() {
    if grep -Rqs -e '^deb-src ' -e '^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return 0
    fi
    local sudo="" sources
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    sources=$(/usr/bin/python3 scripts/debian-sources.py --src) || return 1
    echo "Adding the source packages of the machine's own Debian sources:"
    echo "$sources"
    echo "$sources" | $sudo tee /etc/apt/sources.list.d/velmora-deb-src.list >/dev/null
    # Lines apt refuses would stop every later apt command on the machine: they go again.
    if ! $sudo apt-get update -q; then
        $sudo rm -f /etc/apt/sources.list.d/velmora-deb-src.list
        echo "windows: apt refused the deb-src lines; they were removed again" >&2
        return 1
    fi
}

MINGW_DEPS=${VELMORA_MINGW_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora/mingw-deps}

# Cross-builds the CMake target TARGET of Debian's source package PACKAGE with the further CMake options
# given, in a scratch folder: CROSS_SOURCE and CROSS_BUILD name its source and build trees afterwards,
# for the caller to take what it needs from and then remove CROSS_WORK.
cross_build_source() {
    local package=$1 target=$2
    shift 2
    ensure_sources
    CROSS_WORK=$(mktemp -d)
    (cd "$CROSS_WORK" && apt-get source -q "$package" >/dev/null 2>&1)
    CROSS_SOURCE=$(find "$CROSS_WORK" -maxdepth 1 -type d -name "$package-*" | head -1)
    [ -n "$CROSS_SOURCE" ] || { echo "apt-get source $package gave no source tree" >&2; return 1; }
    CROSS_BUILD=$CROSS_WORK/build
    # NOTE: libpcap's Windows build has its scanner write a header to "NUL:", which on Linux is a file in
    # the working directory: everything is built from inside the scratch folder so nothing lands in the
    # checkout.
    local toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
    (cd "$CROSS_WORK" && cmake -S "$CROSS_SOURCE" -B "$CROSS_BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null && cmake --build "$CROSS_BUILD" --target "$target" >/dev/null)
    mkdir -p "$MINGW_DEPS/lib" "$MINGW_DEPS/include"
}

# Puts a built library in the cache under its name, whole or not at all.
install_library() {
    cp "$1" "$MINGW_DEPS/lib/$(basename "$1").part"
    mv "$MINGW_DEPS/lib/$(basename "$1").part" "$MINGW_DEPS/lib/$(basename "$1")"
}

# libpcap for the capture writer, cross-built from Debian's own source package without a capture
# module (it only writes files) and linked statically; kept in a cache outside the checkout, so it is
# built once a machine.
build_libpcap() {
    [ -f "$MINGW_DEPS/lib/libpcap.a" ] && return 0
    cross_build_source libpcap pcap_static -DPCAP_TYPE=null -DENABLE_REMOTE=OFF -DDISABLE_DPDK=ON \
        -DDISABLE_RDMA=ON -DDISABLE_DBUS=ON -DDISABLE_BLUETOOTH=ON -DDISABLE_NETMAP=ON
    cp -r "$CROSS_SOURCE/pcap" "$CROSS_SOURCE/pcap.h" "$MINGW_DEPS/include/"
    install_library "$CROSS_BUILD/libpcap.a"
    rm -rf "$CROSS_WORK"
}

# PCRE2 for patterns, cross-built the same way: 8-bit, static, with JIT; cached beside libpcap.
build_pcre2() {
    [ -f "$MINGW_DEPS/lib/libpcre2-8.a" ] && return 0
    cross_build_source pcre2 pcre2-8-static -DBUILD_SHARED_LIBS=OFF -DPCRE2_BUILD_PCRE2_8=ON \
        -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF -DPCRE2_SUPPORT_JIT=ON -DPCRE2_SUPPORT_UNICODE=ON \
        -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF
    cp "$CROSS_BUILD/pcre2.h" "$MINGW_DEPS/include/pcre2.h"
    install_library "$CROSS_BUILD/libpcre2-8.a"
    rm -rf "$CROSS_WORK"
}

# pugixml for velmora-cli's JUnit report, the same way: static; cached beside the others.
build_pugixml() {
    [ -f "$MINGW_DEPS/lib/libpugixml.a" ] && return 0
    cross_build_source pugixml pugixml-static -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF
    cp "$CROSS_SOURCE/src/pugixml.hpp" "$CROSS_SOURCE/src/pugiconfig.hpp" "$MINGW_DEPS/include/"
    install_library "$(find "$CROSS_BUILD" -name libpugixml.a | head -1)"
    rm -rf "$CROSS_WORK"
}

build() {
    install_missing
    build_libpcap
    build_pcre2
    build_pugixml
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_BUILD_TYPE=Release -DVELMORA_MINGW_DEPS="$MINGW_DEPS" >/dev/null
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
    # The installer holds the same examples: its install and remove lists are made from the folder.
    for example in examples/*.txt; do
        printf '    File "%s"\n' "$stage/velmora/$(basename "$example")"
    done >"$stage/examples-install.nsh"
    for example in examples/*.txt; do
        printf '    Delete "$INSTDIR\\%s"\n' "$(basename "$example")"
    done >"$stage/examples-remove.nsh"
    rm -f "$BUILD_DIR/$ARCHIVE" "$BUILD_DIR/$INSTALLER"
    (cd "$stage" && zip -q -r "$OLDPWD/$BUILD_DIR/$ARCHIVE" velmora)
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
    makensis -V2 -DSOURCE="$stage/velmora" -DLISTS="$stage" -DOUTPUT="$PWD/$BUILD_DIR/$INSTALLER" -DVERSION="$version" \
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
    # Display scaling: the windows again at 144 DPI (150 %), with placements kept at 96.
    timeout 60 "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1 </dev/null
    VELMORA_EXPECT_DPI=144 timeout 60 "$WINE" "$BUILD_DIR/tests/console_win32/win32_console_tests.exe" \
        --gtest_filter='Win32DisplayScaling.*' </dev/null
    timeout 60 "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1 </dev/null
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
