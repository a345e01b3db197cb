"""pytest plugin for device tests with velmora.

Load it with ``-p velmora.pytest_plugin`` (the Debian package registers it, so there it loads itself).

* ``--velmora-address ADDR`` (repeatable) and ``--velmora-port PORT`` name the devices under test.
* ``velmora_device``: a connected :class:`velmora.Device`, one run of the test per address, so
  ``pytest -n 4`` with four addresses tests four devices at once. Without an address the test is
  skipped, saying why.
* ``velmora_sim``: a factory that starts ``velmora-device`` on a free loopback address with a reply
  script (its text, or a path) and returns the address; the devices stop after the test.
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
    def __init__(self, directory: Path):
        self._directory = directory
        self._processes: List[subprocess.Popen] = []

    def start(self, script: Union[str, os.PathLike, None] = None) -> str:
        if script is not None and not isinstance(script, os.PathLike) and "=>" in str(script):
            path = self._directory / f"replies-{len(self._processes)}.txt"
            path.write_text(str(script), encoding="utf-8")
            script = path
        for _ in range(20):
            # A loopback address of its own, so devices never collide on port 8899.
            address = f"127.{random.randint(100, 199)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
            command = [_device_program(), "--address", address]
            if script is not None:
                command += ["--script", str(script)]
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            line = process.stdout.readline() if process.stdout else ""
            if "listening on" in line:
                self._processes.append(process)
                return address
            process.kill()
            process.wait()
        raise RuntimeError("velmora-device did not start on a free loopback address")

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
def velmora_sim(tmp_path: Path) -> Callable[..., str]:
    """Starts velmora-device with a reply script (text or path) on a free loopback address."""
    simulators = _Simulators(tmp_path)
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


def record_device(request: pytest.FixtureRequest, device: velmora.Device) -> velmora.Device:
    """Attaches the transcript of a Device a test made itself to the report when the test fails."""
    request.node.stash.setdefault(_DEVICES_KEY, []).append(device)
    return device
