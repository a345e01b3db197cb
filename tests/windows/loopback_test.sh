#!/usr/bin/env bash
# The Windows programs on the wire, under Wine, against Linux peers on loopback:
#  1. velmora-cli.exe sends "MCU+" to a device written apart in Python: exactly the frame's 24 bytes
#     arrive, and its transcript shows the device's UTF-8 Chinese reply as it is.
#  2. velmora-device.exe answers the Linux velmora-cli.
# usage: loopback_test.sh WINDOWS_BUILD LINUX_BUILD WINE
set -euo pipefail
windows_build=$1
linux_build=$2
wine=$3
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
failures=0
check() {
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAILED: $1"
        echo "  expected: $2"
        echo "  actual:   $3"
        failures=$((failures + 1))
    fi
}

/usr/bin/python3 tests/windows/reply_once.py 127.0.0.60 "$work/wire.bin" "中文 OK" >"$work/device.log" &
device=$!
for _ in $(seq 100); do grep -q listening "$work/device.log" 2>/dev/null && break; sleep 0.05; done
"$wine" "$windows_build/cli/velmora-cli.exe" --wait 1 127.0.0.60 MCU+ >"$work/transcript.txt" </dev/null
wait "$device"
check "the wire holds exactly the MCU+ frame" \
    "18 96 18 20 04 00 00 00 10 01 00 00 00 00 00 00 00 00 00 00 4d 43 55 2b" \
    "$(od -An -v -tx1 "$work/wire.bin" | xargs)"
check "the transcript shows the sent frame and the Chinese reply" \
    '> 4 "MCU+"|< 9 "中文 OK"' \
    "$(tr -d '\r' <"$work/transcript.txt" | grep -E '^[0-9:.]+ [<>] ' | cut -d' ' -f2- | paste -sd'|')"

"$wine" "$windows_build/tools/velmora-device.exe" --address 127.0.0.61 >"$work/windows-device.log" 2>&1 </dev/null &
for _ in $(seq 200); do grep -q listening "$work/windows-device.log" 2>/dev/null && break; sleep 0.05; done
"$linux_build/cli/velmora-cli" --wait 1 127.0.0.61 MCU+ >"$work/linux-transcript.txt"
check "velmora-device.exe echoes the Linux velmora-cli's command" \
    '> 4 "MCU+"|< 4 "MCU+"' \
    "$(grep -E '^[0-9:.]+ [<>] ' "$work/linux-transcript.txt" | cut -d' ' -f2- | paste -sd'|')"

echo "windows loopback checks: $failures failed"
[ "$failures" -eq 0 ]
