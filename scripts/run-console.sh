#!/usr/bin/env bash
# Starts the demo device on loopback, opens the console beside it, and stops the device when the console
# closes, so a newcomer can press "connect" on 127.0.0.1 without hardware.
set -euo pipefail
build_dir=${1:-build}
device="$build_dir/tools/velmora-device"
console="$build_dir/console/velmora"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: run this from a desktop session (or under xvfb-run)." >&2
    exit 1
fi

"$device" --address 127.0.0.1 &
device_pid=$!
trap 'kill "$device_pid" 2>/dev/null || true; wait "$device_pid" 2>/dev/null || true' EXIT
echo "Demo device listening on 127.0.0.1:8899; type 127.0.0.1 into \"Device IP:\" and press connect."
"$console"
