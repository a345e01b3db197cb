"""The Python module's speed, measured in this run, in rounds that interleave what they compare:

* Command round trips (send "MCU+", wait for the echo) against a device that only echoes (so its own
  time counts for little): the module against the same loop in C++ on the link directly, and against
  a hand-written pure-Python socket loop that builds, cuts out and checks frames itself. Goals: at
  most 1.6 times the C++ loop, and faster than the pure-Python loop.
* Device.send into a device that only reads (socat to /dev/null), so every send finds room: the cost
  of one call, beside a plain socket.send of the same frame. Goal: at most 3 us.

Medians over ROUNDS rounds; within a round the order rotates. A missed goal makes the program fail,
unless VELMORA_BENCH_GATE=stable: none of these holds steady on a loaded machine, so CI only reports them.

usage: PYTHONPATH=build/python python3 bench/python_roundtrip.py build/bench/velmora_echo_device
"""

import os
import socket
import statistics
import struct
import subprocess
import sys
import time

import velmora
from velmora import _velmora

ADDRESS = "127.0.9.6"
SINK_ADDRESS = "127.0.9.5"
COUNT = 5000
SENDS = 50000
ROUNDS = 5
GOALS = {"module / C++": 1.6, "module / pure Python": 1.0}
SEND_GOAL_US = 3.0

MAGIC = 0x20189618
HEADER = struct.Struct("<IiI8x")


def pure_python_round_trips(count: int) -> float:
    """The loop an engineer writes without the module: frames built and parsed with struct."""
    with socket.create_connection((ADDRESS, 8899)) as connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        held = b""
        start = time.perf_counter()
        for _ in range(count):
            payload = "MCU+".encode("utf-8")
            connection.sendall(HEADER.pack(MAGIC, len(payload), sum(payload)) + payload)
            while True:
                if len(held) >= HEADER.size:
                    magic, length, checksum = HEADER.unpack_from(held)
                    if magic != MAGIC:
                        raise RuntimeError("lost the frame boundary")
                    if len(held) >= HEADER.size + length:
                        body = held[HEADER.size:HEADER.size + length]
                        held = held[HEADER.size + length:]
                        if sum(body) == checksum and body.decode("utf-8") == "MCU+":
                            break
                        continue
                chunk = connection.recv(65536)
                if not chunk:
                    raise RuntimeError("the device closed")
                held += chunk
        return time.perf_counter() - start


def module_round_trips(count: int) -> float:
    with velmora.Device(ADDRESS) as connection:
        start = time.perf_counter()
        for _ in range(count):
            connection.send("MCU+")
            connection.expect_exact("MCU+")
        return time.perf_counter() - start


def send_costs() -> tuple:
    """Microseconds per Device.send and per socket.send of the same frame, into a reader that keeps up."""
    with velmora.Device(SINK_ADDRESS) as device:
        for _ in range(SENDS // 10):  # the record's ring fills: the steady state is measured
            device.send("MCU+")
        start = time.perf_counter()
        for _ in range(SENDS):
            device.send("MCU+")
        module = (time.perf_counter() - start) / SENDS * 1e6
    frame = velmora.build_frame("MCU+")
    with socket.create_connection((SINK_ADDRESS, 8899)) as plain:
        start = time.perf_counter()
        for _ in range(SENDS):
            plain.send(frame)
        raw = (time.perf_counter() - start) / SENDS * 1e6
    return module, raw


def main() -> int:
    device = subprocess.Popen([sys.argv[1], ADDRESS], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sink = subprocess.Popen(["socat", "-u", f"TCP-LISTEN:8899,bind={SINK_ADDRESS},fork,reuseaddr", "OPEN:/dev/null"])
    ratios = {name: [] for name in GOALS}
    sends = []
    try:
        if "listening on" not in device.stdout.readline():
            print("the echo device did not start", file=sys.stderr)
            return 1
        time.sleep(0.2)  # socat listening
        runs = {"C++": lambda: _velmora.link_round_trips(ADDRESS, COUNT), "module": lambda: module_round_trips(COUNT),
                "pure Python": lambda: pure_python_round_trips(COUNT)}
        order = list(runs)
        for round_number in range(ROUNDS):
            times = {}
            for name in order[round_number % 3:] + order[:round_number % 3]:
                times[name] = runs[name]()
            ratios["module / C++"].append(times["module"] / times["C++"])
            ratios["module / pure Python"].append(times["module"] / times["pure Python"])
            sends.append(send_costs())
            print(f"  round {round_number + 1}: {COUNT} round trips C++ {times['C++'] * 1e3:.0f} ms, module "
                  f"{times['module'] * 1e3:.0f} ms, pure Python {times['pure Python'] * 1e3:.0f} ms; Device.send "
                  f"{sends[-1][0]:.2f} us, socket.send {sends[-1][1]:.2f} us")
    finally:
        sink.terminate()
        device.terminate()
        device.wait()
        sink.wait()
    missed = 0
    for name, goal in GOALS.items():
        values = sorted(ratios[name])
        median = statistics.median(values)
        verdict = "ok" if median < goal or (goal > 1.0 and median <= goal) else "MISSED"
        missed += verdict == "MISSED"
        print(f"  {name:22} = {values[0]:.2f} {median:.2f} {values[-1]:.2f}  (goal {'<' if goal == 1.0 else '<='} "
              f"{goal:.2f}) {verdict}")
    module_send = statistics.median(cost[0] for cost in sends)
    raw_send = statistics.median(cost[1] for cost in sends)
    verdict = "ok" if module_send <= SEND_GOAL_US else "MISSED"
    missed += verdict == "MISSED"
    print(f"  Device.send            = {module_send:.2f} us (socket.send {raw_send:.2f} us)  "
          f"(goal <= {SEND_GOAL_US:.1f} us) {verdict}")
    return 1 if missed and os.environ.get("VELMORA_BENCH_GATE") != "stable" else 0


if __name__ == "__main__":
    sys.exit(main())
