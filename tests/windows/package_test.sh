#!/usr/bin/env bash
# What ships for Windows: velmora.exe runs alone (system DLLs only) and is at most 4 MB; the installer
# installs the three programs, the dissector and a Start-menu entry silently under Wine, and its
# uninstaller removes every one of them again.
# usage: package_test.sh WINDOWS_BUILD INSTALLER WINE   (with WINEPREFIX set)
set -euo pipefail
windows_build=$1
installer=$windows_build/$2
wine=$3
# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"

console=$windows_build/console_win32/velmora.exe
size=$(stat -c %s "$console")
check "velmora.exe is at most 4 MB" yes "$([ "$size" -le $((4 * 1024 * 1024)) ] && echo yes || echo "no: $size bytes")"
imports=$(x86_64-w64-mingw32-objdump -p "$console" | awk '/DLL Name:/ {print toupper($3)}' | sort | tr '\n' ' ')
check "velmora.exe imports system DLLs only" "ADVAPI32.DLL COMCTL32.DLL COMDLG32.DLL GDI32.DLL KERNEL32.DLL MSVCRT.DLL SHELL32.DLL USER32.DLL WS2_32.DLL " "$imports"

target='C:\velmora-test'
folder=$WINEPREFIX/drive_c/velmora-test
timeout 120 "$wine" "$installer" /S "/D=$target" >/dev/null 2>&1 </dev/null
installed=$(cd "$folder" 2>/dev/null && ls | sort | tr '\n' ' ')
check "the installer puts every file in place" \
    "LICENSE README.md demo-replies.txt sensor-replies.txt uninstall.exe velmora-cli.exe velmora-device.exe velmora.exe velmora.lua " \
    "$installed"
shortcut=$(find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name velmora.lnk | head -1)
check "the Start menu has the console" yes "$([ -n "$shortcut" ] && echo yes || echo no)"

timeout 120 "$wine" "$folder/uninstall.exe" /S >/dev/null 2>&1 </dev/null
# The uninstaller runs from a copy of itself in the background; give it time to finish.
for _ in $(seq 100); do
    [ -e "$folder" ] || break
    sleep 0.2
done
check "the uninstaller removes the folder" gone "$([ -e "$folder" ] && (ls "$folder" | tr '\n' ' ') || echo gone)"
check "the uninstaller removes the Start-menu entry" gone "$([ -n "$shortcut" ] && [ -e "$shortcut" ] && echo present || echo gone)"

exit $((failures > 0))
