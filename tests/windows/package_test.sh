#!/usr/bin/env bash
# What ships for Windows, under Wine: velmora.exe runs alone (system DLLs only) and is at most 4 MB; the
# command-line programs carry a version resource and a manifest; the installer installs per user without
# administrator rights, holds every file of the release archive, upgrades in place (a custom folder too),
# refuses to leave a running velmora.exe behind, shows a full Add/Remove entry, and its uninstaller
# removes every file and key, the user's settings too when asked.
# usage: package_test.sh WINDOWS_BUILD INSTALLER WINE   (with WINEPREFIX and DISPLAY set)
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
# OLE32 starts COM for the plot's PNG export (the Imaging Component it asks for is loaded then, not
# imported).
check "velmora.exe imports system DLLs only" \
    "ADVAPI32.DLL COMCTL32.DLL COMDLG32.DLL GDI32.DLL KERNEL32.DLL MSVCRT.DLL OLE32.DLL SHELL32.DLL USER32.DLL WS2_32.DLL " \
    "$imports"
for program in cli/velmora-cli.exe tools/velmora-device.exe; do
    resources=$(x86_64-w64-mingw32-objdump -p "$windows_build/$program" | grep -c -E '^0[0-9a-f]{2}   Entry: ID: 0x0000(10|18),' || true)
    check "$(basename "$program") carries a version resource and a manifest" 2 "$resources"
done

uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\velmora'
registry() { timeout 60 "$wine" reg query "$1" /v "$2" 2>/dev/null </dev/null | tr -d '\r' | awk -v name="$2" '$1 == name {$1 = ""; $2 = ""; sub(/^ +/, ""); print}'; }
key_exists() { timeout 60 "$wine" reg query "$1" >/dev/null 2>&1 </dev/null && echo present || echo gone; }
install() { timeout 120 "$wine" "$installer" /S "$@" >/dev/null 2>&1 </dev/null; }
uninstall() {
    timeout 120 "$wine" "$1/uninstall.exe" /S "${@:2}" >/dev/null 2>&1 </dev/null || true
    # The uninstaller runs from a copy of itself in the background; give it time to finish.
    for _ in $(seq 100); do
        [ -e "$1/velmora.exe" ] || [ -e "$1/uninstall.exe" ] || break
        sleep 0.2
    done
    sleep 0.5
}
listing() { (cd "$1" 2>/dev/null && ls | sort | tr '\n' ' ') || echo missing; }

expected_files="LICENSE README.md $(cd examples && ls ./*.txt | sed 's|^\./||' | tr '\n' ' ')uninstall.exe velmora-cli.exe velmora-device.exe velmora.exe velmora.lua "
expected_files=$(echo "$expected_files" | tr ' ' '\n' | grep -v '^$' | sort | tr '\n' ' ')

# 1. Per user, by default: the user's own programs folder, the user's own keys.
local_programs=$(find "$WINEPREFIX/drive_c/users" -maxdepth 4 -type d -path '*AppData/Local' | head -1)/Programs/velmora
install
check "a default install goes to the user's programs folder with every file" "$expected_files" "$(listing "$local_programs")"
check "the Add/Remove entry names the publisher" velmora "$(registry "$uninstall_key" Publisher)"
check "the Add/Remove entry has the console's icon" yes \
    "$(registry "$uninstall_key" DisplayIcon | grep -q 'velmora.exe' && echo yes || echo no)"
check "the Add/Remove entry has a size" yes "$([ -n "$(registry "$uninstall_key" EstimatedSize)" ] && echo yes || echo no)"
shortcut=$(find "$WINEPREFIX/drive_c/users" -path '*Start Menu*' -name velmora.lnk | head -1)
check "the user's Start menu has the console" yes "$([ -n "$shortcut" ] && echo yes || echo no)"

# 2. A silent upgrade while velmora.exe runs fails and leaves everything as it was.
"$wine" "$local_programs/velmora.exe" --address 127.0.0.1 >/dev/null 2>&1 </dev/null &
running=$!
for _ in $(seq 100); do
    pgrep -f 'Programs.velmora.velmora.exe' >/dev/null && break
    sleep 0.1
done
sleep 2
status=0
install || status=$?
check "a silent upgrade while velmora.exe runs exits with 3" 3 "$status"
kill "$running" 2>/dev/null || true
pkill -f 'Programs.velmora.velmora.exe' 2>/dev/null || true
wait "$running" 2>/dev/null || true
sleep 1
status=0
install || status=$?
check "once it is closed the upgrade succeeds" 0 "$status"

# 3. Uninstall with purge: no file, no key, no setting.
timeout 60 "$wine" reg add 'HKCU\Software\velmora\console' /v address /d 127.0.0.1 /f >/dev/null 2>&1 </dev/null
uninstall "$local_programs" /PURGE
check "the uninstaller removes the folder" missing "$(listing "$local_programs")"
check "the uninstaller removes the Add/Remove entry" gone "$(key_exists "$uninstall_key")"
check "purge removes the settings" gone "$(key_exists 'HKCU\Software\velmora')"
check "the uninstaller removes the Start-menu entry" gone "$([ -n "$shortcut" ] && [ -e "$shortcut" ] && echo present || echo gone)"

# 4. A custom folder, then an upgrade without one: the installed copy is upgraded where it is.
target='C:\velmora-test'
folder=$WINEPREFIX/drive_c/velmora-test
install "/D=$target"
install
check "an upgrade installs into the custom folder" "$expected_files" "$(listing "$folder")"
check "and leaves no second copy" missing "$(listing "$local_programs")"
check "the entry names the custom folder" "$target" "$(registry "$uninstall_key" InstallLocation)"
timeout 60 "$wine" reg add 'HKCU\Software\velmora\console' /v address /d 127.0.0.1 /f >/dev/null 2>&1 </dev/null
uninstall "$folder"
check "uninstalling removes the custom folder" missing "$(listing "$folder")"
check "without purge the settings stay" present "$(key_exists 'HKCU\Software\velmora')"

exit $((failures > 0))
