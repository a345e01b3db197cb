"""10,000 command round trips (send "MCU+", wait for the echo) through the velmora Python module, against
the same loop in C++ on the link directly, both measured in this run against the same demo device.
Goal: the module takes at most twice the C++ loop's time.

usage: PYTHONPATH=build/python python3 bench/python_roundtrip.py build/tools/velmora-device
"""

import subprocess
import sys
import time

import velmora
from velmora import _velmora

ADDRESS = "127.0.9.6"
COUNT = 10000
GOAL = 2.0


def main() -> int:
    device = subprocess.Popen(
        [sys.argv[1], "--address", ADDRESS], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )
    try:
        if "listening on" not in device.stdout.readline():
            print("the demo device did not start", file=sys.stderr)
            return 1
        # The device reports every frame on its stdout; keep the pipe drained.
        subprocess.Popen(["cat"], stdin=device.stdout, stdout=subprocess.DEVNULL)
        cpp = _velmora.link_round_trips(ADDRESS, COUNT)
        with velmora.Device(ADDRESS) as connection:
            start = time.perf_counter()
            for _ in range(COUNT):
                connection.send("MCU+")
                connection.expect_exact("MCU+")
            python = time.perf_counter() - start
    finally:
        device.terminate()
        device.wait()
    ratio = python / cpp
    print(f"{COUNT} round trips: C++ on the link {cpp * 1e3:.1f} ms, Python module {python * 1e3:.1f} ms")
    print(f"  python / C++ = {ratio:.2f}  (goal <= {GOAL:.2f}) {'ok' if ratio <= GOAL else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
