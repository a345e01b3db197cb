"""pytest plugin for device tests with velmora.

Load it with ``-p velmora.pytest_plugin`` (the Debian package registers it, so there it loads itself).

* ``--velmora-address ADDR`` (repeatable) and ``--velmora-port PORT`` name the devices under test.
* ``velmora_device``: a connected :class:`velmora.Device`, one run of the test per address, so
  ``pytest -n 4`` with four addresses tests four devices at once. Without an address the test is
  skipped, saying why.
* ``velmora_sim``: a factory that starts ``velmora-device`` on a free loopback address with a reply
  script (its text, or a path) and returns the address; the devices stop after the test. Their output
  goes to files in the test's temporary folder and is shown in the report when the test fails.
* When a test fails, the transcript of each of its connections is attached to the report: a section in
  the terminal report and a property that ``--junitxml`` writes.
"""

from __future__ import annotations

import os
import random
import shutil
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, List, Optional, Union

import pytest

import velmora

_DEVICES_KEY = pytest.StashKey[List[velmora.Device]]()
_SIMULATOR_LOGS_KEY = pytest.StashKey[List[Path]]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("velmora", "devices that speak the velmora frame protocol")
    group.addoption(
        "--velmora-address",
        action="append",
        default=[],
        metavar="ADDR",
        help="address of a device under test (IPv4 or host name); repeat for several devices",
    )
    group.addoption("--velmora-port", type=int, default=8899, metavar="PORT", help="TCP port of the devices")


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if "velmora_device" not in metafunc.fixturenames:
        return
    addresses = metafunc.config.getoption("--velmora-address") or [None]
    metafunc.parametrize("velmora_address", addresses, ids=[str(a) if a else "no-device" for a in addresses])


@pytest.fixture
def velmora_device(request: pytest.FixtureRequest, velmora_address: Optional[str]):
    """A connected velmora.Device for each --velmora-address."""
    if velmora_address is None:
        pytest.skip("no device given: run with --velmora-address ADDR")
    device = velmora.Device(velmora_address, request.config.getoption("--velmora-port"))
    request.node.stash.setdefault(_DEVICES_KEY, []).append(device)
    yield device
    device.close()


def _device_program() -> str:
    found = os.environ.get("VELMORA_DEVICE") or shutil.which("velmora-device")
    if found:
        return found
    # Beside a build tree: build/python/velmora -> build/tools/velmora-device.
    candidate = Path(__file__).resolve().parents[2] / "tools" / "velmora-device"
    if candidate.exists():
        return str(candidate)
    raise RuntimeError("velmora-device not found: install the velmora package or set VELMORA_DEVICE")


class _Simulators:
    """The simulated devices of one test. Each writes its output to a file of its own in the test's
    temporary folder: a pipe nobody reads would stall a device once it filled (about 64 KB)."""

    def __init__(self, directory: Path, logs: List[Path]):
        self._directory = directory
        self._logs = logs
        self._processes: List[subprocess.Popen] = []

    def start(self, script: Union[str, os.PathLike, None] = None) -> str:
        if script is not None and not isinstance(script, os.PathLike) and "=>" in str(script):
            path = self._directory / f"replies-{len(self._processes)}.txt"
            path.write_text(str(script), encoding="utf-8")
            script = path
        for attempt in range(20):
            # A loopback address of its own, so devices never collide on port 8899.
            address = f"127.{random.randint(100, 199)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
            command = [_device_program(), "--address", address]
            if script is not None:
                command += ["--script", str(script)]
            log = self._directory / f"velmora-device-{len(self._processes)}-{attempt}.log"
            with open(log, "wb") as output:
                process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT)
            if self._wait_for_start(process, log):
                self._processes.append(process)
                self._logs.append(log)
                return address
            process.kill()
            process.wait()
        raise RuntimeError("velmora-device did not start on a free loopback address")

    @staticmethod
    def _wait_for_start(process: subprocess.Popen, log: Path, timeout: float = 10.0) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            first = log.read_bytes().split(b"\n", 1)
            if len(first) == 2 or process.poll() is not None:
                return b"listening on" in first[0]
            time.sleep(0.005)
        return False

    def stop(self) -> None:
        for process in self._processes:
            process.terminate()
        for process in self._processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture
def velmora_sim(request: pytest.FixtureRequest, tmp_path: Path) -> Callable[..., str]:
    """Starts velmora-device with a reply script (text or path) on a free loopback address. Each
    device's output goes to a file in the test's temporary folder, shown in the report when the test
    fails."""
    simulators = _Simulators(tmp_path, request.node.stash.setdefault(_SIMULATOR_LOGS_KEY, []))
    yield simulators.start
    simulators.stop()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    for device in item.stash.get(_DEVICES_KEY, []):
        transcript = device.transcript()
        # A section for the terminal report, and a property of the test, which --junitxml always writes
        # (it takes the properties from the reports that follow this one).
        report.sections.append((f"velmora transcript {device!r}", transcript))
        item.user_properties.append((f"velmora transcript {device!r}", transcript))
    for log in item.stash.get(_SIMULATOR_LOGS_KEY, []):
        try:
            text = log.read_text(encoding="utf-8", errors="replace")
        except OSError as error:
            text = f"(cannot read {log}: {error})"
        # The newest output says most about a failure; a long run keeps its end.
        if len(text) > 20000:
            text = "...\n" + text[-20000:]
        report.sections.append((f"velmora-device output {log.name}", text))


def record_device(request: pytest.FixtureRequest, device: velmora.Device) -> velmora.Device:
    """Attaches the transcript of a Device a test made itself to the report when the test fails."""
    request.node.stash.setdefault(_DEVICES_KEY, []).append(device)
    return device
