#!/usr/bin/env bash
# The Windows programs on the wire, under Wine, against Linux peers on loopback:
#  1. velmora-cli.exe sends "MCU+" to a device written apart in Python: exactly the frame's 24 bytes
#     arrive, and its transcript shows the device's UTF-8 Chinese reply as it is.
#  2. A Chinese command given on its command line goes out as UTF-8.
#  3. velmora-device.exe answers the Linux velmora-cli.
# usage: loopback_test.sh WINDOWS_BUILD LINUX_BUILD WINE
set -euo pipefail
windows_build=$1
linux_build=$2
wine=$3
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"

# Runs velmora-cli.exe with the given arguments against reply_once.py on ADDRESS, which answers REPLY;
# the bytes on the wire land in $work/wire.bin, the transcript in $work/transcript.txt.
talk_to_python_device() {
    local address=$1 reply=$2
    shift 2
    /usr/bin/python3 tests/windows/reply_once.py "$address" "$work/wire.bin" "$reply" >"$work/device.log" &
    local device=$!
    for _ in $(seq 100); do grep -q listening "$work/device.log" 2>/dev/null && break; sleep 0.05; done
    "$wine" "$windows_build/cli/velmora-cli.exe" "$@" >"$work/transcript.txt" </dev/null
    wait "$device"
}
wire() { od -An -v -tx1 "$work/wire.bin" | xargs; }
exchange() { tr -d '\r' <"$1" | grep -E '^[0-9:.]+ [<>] ' | cut -d' ' -f2- | paste -sd'|'; }

talk_to_python_device 127.0.0.60 "中文 OK" --wait 1 127.0.0.60 MCU+
check "the wire holds exactly the MCU+ frame" \
    "18 96 18 20 04 00 00 00 10 01 00 00 00 00 00 00 00 00 00 00 4d 43 55 2b" "$(wire)"
check "the transcript shows the sent frame and the Chinese reply" \
    '> 4 "MCU+"|< 9 "中文 OK"' "$(exchange "$work/transcript.txt")"

# Windows hands argv over in the ANSI code page; the command must still go out as UTF-8.
talk_to_python_device 127.0.0.62 "ok" --wait 0.5 127.0.0.62 你好
check "a Chinese command from the command line goes out as UTF-8" \
    "18 96 18 20 06 00 00 00 88 04 00 00 00 00 00 00 00 00 00 00 e4 bd a0 e5 a5 bd" "$(wire)"

"$wine" "$windows_build/tools/velmora-device.exe" --address 127.0.0.61 >"$work/windows-device.log" 2>&1 </dev/null &
for _ in $(seq 200); do grep -q listening "$work/windows-device.log" 2>/dev/null && break; sleep 0.05; done
"$linux_build/cli/velmora-cli" --wait 1 127.0.0.61 MCU+ >"$work/linux-transcript.txt"
check "velmora-device.exe echoes the Linux velmora-cli's command" \
    '> 4 "MCU+"|< 4 "MCU+"' \
    "$(exchange "$work/linux-transcript.txt")"

# The capture writer on Windows (libpcap cross-built from Debian's source): two connections to a Linux
# device, saved by velmora-cli.exe, read by tshark and the dissector as two streams with every frame.
"$linux_build/tools/velmora-device" --address 127.0.0.63 --clients 2 >"$work/capture-device.log" 2>&1 &
for _ in $(seq 100); do grep -q listening "$work/capture-device.log" 2>/dev/null && break; sleep 0.05; done
for command in first second; do
    "$wine" "$windows_build/cli/velmora-cli.exe" --wait 0.5 --pcap "Z:$work/$command.pcap" 127.0.0.63 "$command" \
        >/dev/null </dev/null
done
if command -v tshark >/dev/null; then
    streams() {
        tshark -r "$1" -X lua_script:tools/wireshark/velmora.lua -T fields -E occurrence=a -e tcp.stream \
            -e velmora.text -Y velmora 2>/dev/null | paste -sd'|'
    }
    check "tshark reads velmora-cli.exe's capture as one stream with both frames" \
        $'0\tfirst|0\tfirst' "$(streams "$work/first.pcap")"
    check "a second run's capture is its own stream" $'0\tsecond|0\tsecond' "$(streams "$work/second.pcap")"
fi

echo "windows loopback checks: $failures failed"
[ "$failures" -eq 0 ]
