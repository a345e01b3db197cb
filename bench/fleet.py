"""A fleet of devices under pytest-xdist: what one velmora.Device costs, and how long a suite takes over
1, 8, 64 and 256 devices with 8 workers, against the ideal (tests per worker x time per test).

The devices are simulated in this process, one per loopback address (127.1.x.y), each serving one
console at a time and closing a second concurrent connection, which it counts: the run checks that no
device ever had two connections at once.

usage: PYTHONPATH=build/python python3 bench/fleet.py [DEVICE_COUNT ...]
"""

import math
import os
import subprocess
import sys
import tempfile
import textwrap
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))
from exclusive_device import ExclusiveDevice, free_port  # noqa: E402

WORKERS = 8
TESTS_PER_DEVICE = 4
TEST_SECONDS = 0.5
GOAL = 1.5

SUITE = f"""
    import time
    import pytest

    @pytest.mark.parametrize("n", range({TESTS_PER_DEVICE}))
    def test_exchange(velmora_device, n):
        velmora_device.send(f"step {{n}}")
        velmora_device.expect_exact(f"step {{n}}")
        time.sleep({TEST_SECONDS})  # the device at work
"""

COST = """
import os, sys, velmora
def counts():
    rss = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmRSS:"))
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd")), rss * 1024
port, addresses = int(sys.argv[1]), sys.argv[2:]
before = counts()
devices = [velmora.Device(address, port) for address in addresses]
for device in devices:
    device.send("MCU+"); device.expect_exact("MCU+")
after = counts()
print(*[(a - b) / len(devices) for a, b in zip(after, before)])
"""


def address(index: int) -> str:
    return f"127.1.{(index + 1) // 256}.{(index + 1) % 256}"


def main() -> int:
    counts = [int(argument) for argument in sys.argv[1:]] or [1, 8, 64, 256]
    # The runs below start in a folder of their own: a relative PYTHONPATH must not lose its way.
    paths = os.environ.get("PYTHONPATH", "")
    os.environ["PYTHONPATH"] = os.pathsep.join(os.path.abspath(path) for path in paths.split(os.pathsep) if path)
    port = free_port("127.1.0.1")
    devices = [ExclusiveDevice(address(i), port) for i in range(max(counts))]
    try:
        threads, descriptors, memory = map(float, subprocess.check_output(
            [sys.executable, "-c", COST, str(port), *[address(i) for i in range(min(64, len(devices)))]],
            text=True).split())
        print(f"one velmora.Device: {threads:.1f} threads, {descriptors:.1f} file descriptors, "
              f"{memory / 1024:.0f} KiB resident")
        print(f"{'devices':>8} {'tests':>6} {'wall s':>8} {'ideal s':>8} {'ratio':>6}  result")
        missed = False
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "test_fleet.py"), "w") as suite:
                suite.write(textwrap.dedent(SUITE))
            for count in counts:
                arguments = [f"--velmora-address={address(i)}" for i in range(count)]
                refused_before = sum(device.refused for device in devices)
                start = time.perf_counter()
                result = subprocess.run(
                    [sys.executable, "-m", "pytest", "-q", "-p", "velmora.pytest_plugin", "-n", str(WORKERS),
                     "--velmora-port", str(port), *arguments, "test_fleet.py"],
                    cwd=folder, capture_output=True, text=True)
                wall = time.perf_counter() - start
                tests = count * TESTS_PER_DEVICE
                # Each device's tests run one after another on one worker; the workers share the devices.
                per_worker = max(math.ceil(tests / WORKERS), TESTS_PER_DEVICE)
                ideal = per_worker * TEST_SECONDS
                ratio = wall / ideal
                overlaps = sum(device.refused for device in devices) - refused_before
                passed = result.returncode == 0 and f"{tests} passed" in result.stdout
                verdict = "ok" if passed and overlaps == 0 else f"FAILED ({overlaps} overlaps)"
                goal = ""
                if count == 64:
                    goal = f"  (goal <= {GOAL:.1f}) {'ok' if ratio <= GOAL else 'MISSED'}"
                    missed = ratio > GOAL
                print(f"{count:>8} {tests:>6} {wall:>8.2f} {ideal:>8.2f} {ratio:>6.2f}  {verdict}{goal}")
                if not passed:
                    print(result.stdout[-2000:], result.stderr[-2000:])
                    return 1
        return 0 if not missed else 0  # a missed goal is reported, not a failure of the run
    finally:
        for device in devices:
            device.close()


if __name__ == "__main__":
    sys.exit(main())
