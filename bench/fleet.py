"""A fleet of devices under pytest-xdist: what one velmora.Device costs, and how long a suite takes over
1, 8, 64 and 256 devices with 8 workers, against the ideal: pytest-xdist's own start-up (a suite of as
many empty tests as workers, measured just before) plus tests per worker x time per test. At 64
devices ROUNDS rounds are run and the median ratio holds the goal; a miss fails the run unless
VELMORA_BENCH_GATE=stable (a loaded machine's scheduling moves it, so CI only reports it).

The devices are simulated in this process, one per loopback address (127.1.x.y), each serving one
console at a time and closing a second concurrent connection, which it counts: the run checks that no
device ever had two connections at once.

usage: PYTHONPATH=build/python python3 bench/fleet.py [DEVICE_COUNT ...]
"""

import math
import os
import statistics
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
GOAL_DEVICES = 64
ROUNDS = 5

EMPTY_SUITE = f"""
    import pytest

    @pytest.mark.parametrize("n", range({WORKERS}))
    def test_nothing(n):
        pass
"""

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
        print(f"{'devices':>8} {'tests':>6} {'start s':>8} {'wall s':>8} {'ideal s':>8} {'ratio':>6}  result")
        ratios = []
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "test_fleet.py"), "w") as suite:
                suite.write(textwrap.dedent(SUITE))
            with open(os.path.join(folder, "test_empty.py"), "w") as suite:
                suite.write(textwrap.dedent(EMPTY_SUITE))

            def pytest_run(*arguments):
                start = time.perf_counter()
                result = subprocess.run(
                    [sys.executable, "-m", "pytest", "-q", "-p", "velmora.pytest_plugin", "-n", str(WORKERS),
                     *arguments], cwd=folder, capture_output=True, text=True)
                return result, time.perf_counter() - start

            for count in counts:
                for _ in range(ROUNDS if count == GOAL_DEVICES else 1):
                    # The workers' own start-up, just before: part of what any suite costs.
                    empty, startup = pytest_run("test_empty.py")
                    if empty.returncode != 0:
                        print(empty.stdout[-2000:], empty.stderr[-2000:])
                        return 1
                    arguments = [f"--velmora-address={address(i)}" for i in range(count)]
                    refused_before = sum(device.refused for device in devices)
                    result, wall = pytest_run("--velmora-port", str(port), *arguments, "test_fleet.py")
                    tests = count * TESTS_PER_DEVICE
                    # Each device's tests run one after another on one worker; the workers share the devices.
                    per_worker = max(math.ceil(tests / WORKERS), TESTS_PER_DEVICE)
                    ideal = startup + per_worker * TEST_SECONDS
                    ratio = wall / ideal
                    if count == GOAL_DEVICES:
                        ratios.append(ratio)
                    overlaps = sum(device.refused for device in devices) - refused_before
                    passed = result.returncode == 0 and f"{tests} passed" in result.stdout
                    verdict = "ok" if passed and overlaps == 0 else f"FAILED ({overlaps} overlaps)"
                    print(f"{count:>8} {tests:>6} {startup:>8.2f} {wall:>8.2f} {ideal:>8.2f} {ratio:>6.2f}  {verdict}")
                    if not passed or overlaps:
                        print(result.stdout[-2000:], result.stderr[-2000:])
                        return 1
        if not ratios:
            return 0
        ratios.sort()
        median = statistics.median(ratios)
        verdict = "ok" if median <= GOAL else "MISSED"
        print(f"fleet of {GOAL_DEVICES}, wall / ideal = {ratios[0]:.2f} {median:.2f} {ratios[-1]:.2f} "
              f"(min median max of {len(ratios)}; goal <= {GOAL:.1f}) {verdict}")
        return 1 if verdict == "MISSED" and os.environ.get("VELMORA_BENCH_GATE") != "stable" else 0
    finally:
        for device in devices:
            device.close()


if __name__ == "__main__":
    sys.exit(main())
