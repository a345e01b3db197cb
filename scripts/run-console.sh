#!/usr/bin/env bash
# Starts the demo device on loopback with the example replies, opens the console beside it with that
# address filled in, and stops the device when the console closes, so a newcomer can press "connect"
# without hardware.
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
device="$build_dir/tools/velmora-device"
console="$build_dir/console/velmora"
address=127.0.0.1

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: run this from a desktop session (or under xvfb-run)." >&2
    exit 1
fi

device_log=$(mktemp)
"$device" --address "$address" --script "$root/examples/demo-replies.txt" >"$device_log" 2>&1 &
device_pid=$!
trap 'kill "$device_pid" 2>/dev/null || true; wait "$device_pid" 2>/dev/null || true; rm -f "$device_log"' EXIT

# The device says it listens, or exits (the port is taken, say); wait for whichever comes first.
for _ in $(seq 50); do
    grep -q "listening on" "$device_log" && break
    if ! kill -0 "$device_pid" 2>/dev/null; then
        cat "$device_log" >&2
        echo "The demo device could not start on $address:8899 (is another device or program using that port?)." >&2
        exit 1
    fi
    sleep 0.1
done
if ! grep -q "listening on" "$device_log"; then
    echo "The demo device did not report that it listens on $address:8899." >&2
    exit 1
fi
echo "Demo device listening on $address:8899 (replies from examples/demo-replies.txt); press connect, then Send."
"$console" --address "$address"
