"""pytest plugin for device tests with velmora.

Load it with ``-p velmora.pytest_plugin`` (the Debian package registers it, so there it loads itself;
both together work too).

* ``--velmora-address ADDR`` (repeatable) and ``--velmora-port PORT`` name the devices under test:
  every test that uses ``velmora_device`` runs once per address.
* ``--velmora-pool ADDR`` (repeatable, or a file with one address per line) names interchangeable
  devices: every test runs once, on whichever device of the pool is free. A device that cannot be
  reached fails its test, saying why, and is not handed out again in that run.
* ``velmora_device``: a connected :class:`velmora.Device`. Without an address or a pool the test is
  skipped, saying why.
* With pytest-xdist (``-n N``), a device never serves two tests at once, whatever the worker count or
  ``--dist`` mode: the plugin switches to ``--dist loadgroup`` and gives each device's tests one xdist
  group, so xdist itself sends them to one worker, one after another. That holds wherever the workers
  run, other machines included, because no lock is involved: the schedule is decided once, by the
  controller. Tests on different devices run in parallel.
* ``velmora_sim``: a factory that starts ``velmora-device`` on a free loopback address with a reply
  script (its text, or a path) and returns the address; ``clients=N`` serves N connections at once;
  ``learned=RECORDING`` answers as the recorded device did (velmora-device --learn).
  The devices stop after the test. Their output goes to files in the test's temporary folder and is
  shown in the report when the test fails.
* ``velmora_devices``: a factory that connects a :class:`velmora.Device` to each address it is given
  (``velmora_devices(a, b)`` returns one Device, or a list for several); all are closed after the test
  and each one's transcript is in the report when it fails.
* Each test's report names the device it ran on (a ``velmora_device`` property, which ``--junitxml``
  writes). When a test fails, the conversation of each of its connections is in its report: on the
  terminal, and with ``--junitxml`` in the testcase's ``system-out``, followed by the path of the
  connection's capture (saved in ``velmora-captures`` beside the report) as an attachment in the form
  Jenkins and GitLab read (``[[ATTACHMENT|/path/to/test.pcap]]``). With pytest-xdist the workers' reports
  reach the one report the controller writes.
"""

from __future__ import annotations

import os
import random
import re
import shutil
import xml.etree.ElementTree as ElementTree
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Set, Union

import pytest

import velmora
from velmora import _velmora
from velmora import locks as locks_module

_DEVICES_KEY = pytest.StashKey[List[velmora.Device]]()
_SIMULATOR_LOGS_KEY = pytest.StashKey[List[Path]]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("velmora", "devices that speak the velmora frame protocol")
    group.addoption(
        "--velmora-address",
        action="append",
        default=[],
        metavar="ADDR",
        help="address of a device under test (IPv4 or IPv6 address or host name, perhaps with :PORT); every test runs on each; repeatable",
    )
    group.addoption(
        "--velmora-pool",
        action="append",
        default=[],
        metavar="ADDR",
        help="an interchangeable device, or a file with one address per line; every test runs once, on "
        "a free device of the pool; repeatable",
    )
    group.addoption("--velmora-port", type=int, default=8899, metavar="PORT", help="TCP port of the devices")
    group.addoption(
        "--velmora-reconnect",
        action="store_true",
        help="stay connected: after a hang-up or reset, connect again (velmora.Device(reconnect=True))",
    )
    group.addoption(
        "--velmora-keepalive",
        type=float,
        default=4.0,
        metavar="SECONDS",
        help="a device silent this long (TCP keep-alive unanswered) has gone (default 4; 0 turns it off)",
    )
    group.addoption(
        "--velmora-lock",
        default=None,
        metavar="URL",
        help="where devices are reserved across runs: file:DIR (one machine; the default, a folder under the "
        "runtime directory) or redis://HOST:PORT (many machines); also from VELMORA_LOCK",
    )
    group.addoption(
        "--velmora-lock-timeout",
        type=float,
        default=300.0,
        metavar="SECONDS",
        help="how long a test waits for a device another test or run holds (default 300)",
    )


def _pool(config: pytest.Config) -> List[str]:
    addresses: List[str] = []
    for entry in config.getoption("--velmora-pool"):
        if os.path.isfile(entry):
            # One address a line; "#" starts a comment, at the start of a line or after an address.
            with open(entry, encoding="utf-8") as listing:
                for line in listing:
                    address = line.split("#", 1)[0].strip()
                    if address:
                        addresses.append(address)
        else:
            addresses.append(entry)
    return addresses


def _distributed(config: pytest.Config) -> bool:
    return config.pluginmanager.hasplugin("xdist") and getattr(config.option, "dist", "no") != "no"


# How the plugin reaches pytest's JUnit writer (set at configure); None where pytest has none.
_JUNIT: Optional[dict] = None


@pytest.hookimpl(trylast=True)
def pytest_configure(config: pytest.Config) -> None:
    global _JUNIT
    try:
        # NOTE: pytest offers plugins no public way to add a testcase's system-out; its writer's own
        # key and escaping are the ones it uses itself.
        from _pytest.junitxml import bin_xml_escape, xml_key
        _JUNIT = {"config": config, "key": xml_key, "escape": bin_xml_escape}
    except ImportError:
        _JUNIT = None
    if config.getoption("--velmora-address") and config.getoption("--velmora-pool"):
        raise pytest.UsageError("--velmora-address and --velmora-pool do not mix: choose one way to use devices")
    # On the controller, before any worker starts: each device's tests form one group, and loadgroup
    # sends a group to one worker only.
    if not config.pluginmanager.hasplugin("xdist"):
        config.addinivalue_line("markers", "xdist_group(name): tests of one group run on one xdist worker")
    # A pool needs no groups: each test takes whichever device is free when it starts.
    uses_devices = config.getoption("--velmora-address")
    if uses_devices and hasattr(config, "workerinput"):
        # NOTE: workers parse the original command line again, so they must be told as well: with it they
        # add each test's group to its id, which is what the controller's scheduler reads.
        config.option.loadgroup = True
    elif uses_devices and _distributed(config):
        config.option.dist = "loadgroup"
    config.stash[_POOL_KEY] = _PoolState(_pool(config), _run_folder(config))


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if "velmora_device" not in metafunc.fixturenames:
        return
    addresses = metafunc.config.getoption("--velmora-address")
    if addresses:
        metafunc.parametrize(
            "velmora_address",
            [pytest.param(address, marks=pytest.mark.xdist_group(f"velmora-{address}"), id=address) for address in addresses],
        )
    else:
        metafunc.parametrize("velmora_address", [None], ids=["pool" if _pool(metafunc.config) else "no-device"])


def _run_folder(config: pytest.Config) -> Path:
    """A folder this run's processes share (the controller and every xdist worker, which all know
    xdist's testrunuid): what one worker learns of the pool, the others know at once."""
    if hasattr(config, "workerinput"):
        run = config.workerinput["testrunuid"]
    else:
        run = getattr(config.option, "testrunuid", None) or os.urandom(8).hex()
        if hasattr(config.option, "testrunuid"):
            # xdist hands the controller's uid to its workers when one is set before they start.
            config.option.testrunuid = run
    return Path(tempfile.gettempdir()) / f"velmora-run-{run}"


def pytest_unconfigure(config: pytest.Config) -> None:
    state = config.stash.get(_POOL_KEY, None)
    if state is not None and not hasattr(config, "workerinput"):
        shutil.rmtree(state.folder, ignore_errors=True)


class _PoolState:
    """The devices of the pool and what this run knows of them. A device found unreachable is written
    down in the run's folder, so no worker hands it out again."""

    def __init__(self, addresses: List[str], folder: Path):
        self.addresses = addresses
        self.folder = folder

    def _dead_file(self, address: str) -> Path:
        return self.folder / ("unreachable-" + "".join(c if c.isalnum() else "_" for c in address))

    def mark_unreachable(self, address: str, reason: str) -> None:
        self.folder.mkdir(parents=True, exist_ok=True)
        self._dead_file(address).write_text(reason, encoding="utf-8")

    def unreachable(self) -> Dict[str, str]:
        found = {}
        for address in self.addresses:
            try:
                found[address] = self._dead_file(address).read_text(encoding="utf-8")
            except OSError:
                pass
        return found


_POOL_KEY = pytest.StashKey[_PoolState]()


def _device_name(address: str, port: int) -> str:
    """How reports name a device: "127.0.0.1:8899", "[::1]:8899", "lab-dut:9000" (the link's rules)."""
    return _velmora.device_name(address, port) or f"{address}:{port}"


def _connect(request: pytest.FixtureRequest, address: str) -> velmora.Device:
    port = request.config.getoption("--velmora-port")
    # Named before connecting, so a device that cannot be reached is named in the report too.
    request.node.user_properties.append(("velmora_device", _device_name(address, port)))
    device = velmora.Device(address, port, reconnect=request.config.getoption("--velmora-reconnect"),
                            keepalive=request.config.getoption("--velmora-keepalive"))
    request.node.user_properties[-1] = ("velmora_device", _device_name(address, device.port))
    return device


def _locks(config: pytest.Config):
    try:
        return locks_module.open_locks(config.getoption("--velmora-lock"))
    except locks_module.LockError as error:
        pytest.fail(f"velmora: cannot reserve devices: {error}", pytrace=False)


def _say(request: pytest.FixtureRequest, text: str) -> None:
    reporter = request.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_line(f"velmora: {text}")


def _reserve_address(request: pytest.FixtureRequest, address: str):
    """Holds the device at address for this test, waiting while another test or run holds it."""
    config = request.config
    name = _device_name(address, config.getoption("--velmora-port"))
    holder = locks_module.holder_record(request.node.nodeid)
    try:
        return locks_module.acquire(
            _locks(config), name, holder, config.getoption("--velmora-lock-timeout"),
            on_wait=lambda who: _say(request, f"waiting for {name}, held by {locks_module.describe(who)}"))
    except (locks_module.LockTimeout, locks_module.LockError) as error:
        pytest.fail(str(error), pytrace=False)


def _reserve_from_pool(request: pytest.FixtureRequest, state: _PoolState):
    """A free, reachable device of the pool, held for this test: devices another test or run holds are
    passed over for free ones, and with none free the test waits for one."""
    config = request.config
    port = config.getoption("--velmora-port")
    locks = _locks(config)
    holder = locks_module.holder_record(request.node.nodeid)
    timeout = config.getoption("--velmora-lock-timeout")
    deadline = time.monotonic() + timeout
    # Workers start their search at different devices, so they spread over the pool.
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    start = int(worker[2:]) if worker[2:].isdigit() else 0
    told = False
    while True:
        unreachable = state.unreachable()
        alive = [address for address in state.addresses if address not in unreachable]
        if not alive:
            gone = ", ".join(f"{device} ({reason})" for device, reason in unreachable.items())
            pytest.fail(f"no reachable device left in the pool: {gone}", pytrace=False)
        for offset in range(len(alive)):
            address = alive[(start + offset) % len(alive)]
            try:
                lease = locks.try_acquire(_device_name(address, port), holder)
            except locks_module.LockError as error:
                pytest.fail(str(error), pytrace=False)
            if lease is not None:
                return address, lease
        if time.monotonic() >= deadline:
            held = "; ".join(
                f"{_device_name(a, port)} by {locks_module.describe(locks.holder(_device_name(a, port)))}" for a in alive)
            pytest.fail(f"no device of the pool came free within {timeout:g} s: {held}", pytrace=False)
        if not told:
            _say(request, f"every device of the pool is held; {request.node.nodeid} waits for one")
            told = True
        time.sleep(0.05)


@pytest.fixture
def velmora_device(request: pytest.FixtureRequest, velmora_address: Optional[str]):
    """A connected velmora.Device: for each --velmora-address, or a free device of the --velmora-pool.
    The device is reserved for the test, across runs and machines (see --velmora-lock)."""
    state = request.config.stash[_POOL_KEY]
    if velmora_address is None and state.addresses:
        address, lease = _reserve_from_pool(request, state)
        try:
            device = _connect(request, address)
        except velmora.ConnectError as error:
            state.mark_unreachable(address, str(error))
            lease.release()
            pytest.fail(f"pool device {address} cannot be reached, so it is not handed out again: {error}",
                        pytrace=False)
    elif velmora_address is None:
        pytest.skip("no device given: run with --velmora-address ADDR or --velmora-pool ADDR")
    else:
        lease = _reserve_address(request, velmora_address)
        try:
            device = _connect(request, velmora_address)
        except BaseException:
            lease.release()
            raise
    request.node.stash.setdefault(_DEVICES_KEY, []).append(device)
    # Once the reservation is lost, the test's next use of the device raises LeaseLost.
    device.lease = lease
    try:
        yield device
    finally:
        device.close()
        if not lease.release() and not getattr(request.node, "_velmora_lease_lost_reported", False):
            # Lost after the test's last use of the device: the test did not see it, so teardown says it.
            raise lease.lost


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

    def start(self, script: Union[str, os.PathLike, None] = None, clients: int = 1, *,
              learned: Union[str, os.PathLike, None] = None) -> str:
        if script is not None and learned is not None:
            raise ValueError("velmora_sim answers from a script or from a recording (learned=), not both")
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
            if learned is not None:
                # A twin of the recorded device: the script it would learn, served at once.
                command += ["--learn", os.fspath(learned)]
            if clients != 1:
                command += ["--clients", str(clients)]
            log = self._directory / f"velmora-device-{len(self._processes)}-{attempt}.log"
            with open(log, "wb") as output:
                process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT)
            if self._wait_for_start(process, log):
                self._processes.append(process)
                self._logs.append(log)
                return address
            process.kill()
            process.wait()
            said = log.read_text(encoding="utf-8", errors="replace").strip()
            # Only an address someone else took is worth another try; anything else is the device's to say.
            if "in use" not in said:
                raise RuntimeError(f"velmora-device did not start: {said or 'it said nothing'}")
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
    """Starts velmora-device with a reply script (text or path), or answering as a recorded device did
    (``learned=RECORDING``: a capture or JSON lines), on a free loopback address. Each
    device's output goes to a file in the test's temporary folder, shown in the report when the test
    fails."""
    simulators = _Simulators(tmp_path, request.node.stash.setdefault(_SIMULATOR_LOGS_KEY, []))
    yield simulators.start
    simulators.stop()


@pytest.fixture
def velmora_devices(request: pytest.FixtureRequest):
    """Connects to each address given: ``velmora_devices(address)`` returns a velmora.Device,
    ``velmora_devices(a, b, ...)`` a list of them. Keyword arguments go to velmora.Device. Every
    device is closed after the test, and its transcript is in the report when the test fails."""
    made: List[velmora.Device] = []

    def connect(*addresses: str, **options):
        if not addresses:
            raise TypeError("velmora_devices needs at least one address")
        devices = []
        for address in addresses:
            device = velmora.Device(address, **options)
            made.append(device)
            request.node.user_properties.append(("velmora_device", _device_name(address, device.port)))
            devices.append(record_device(request, device))
        return devices[0] if len(devices) == 1 else devices

    yield connect
    for device in made:
        device.close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    if call.excinfo is not None and call.excinfo.errisinstance(locks_module.LeaseLost):
        item._velmora_lease_lost_reported = True
    xml_path = getattr(item.config.option, "xmlpath", None)
    for number, device in enumerate(item.stash.get(_DEVICES_KEY, []), 1):
        conversation = device.transcript()
        # With a JUnit report, the capture goes beside it, named after the test, and the report points at
        # it: a CI system keeps the report's folder as the run's artifact.
        if xml_path:
            folder = Path(xml_path).resolve().parent / "velmora-captures"
            name = re.sub(r"[^A-Za-z0-9_.-]+", "_", item.nodeid)[-150:] + f"-{report.when}-{number}.pcap"
            try:
                folder.mkdir(parents=True, exist_ok=True)
                device.save_pcap(folder / name)
                conversation += f"\n[[ATTACHMENT|{folder / name}]]\n"
            except OSError as error:
                conversation += f"\n(the capture could not be saved: {error})\n"
        # A section of the report: the terminal shows it, and the JUnit writer takes it on the controller
        # (pytest_runtest_logreport below), whichever worker ran the test.
        report.sections.append((f"{_CONVERSATION} {device!r}", conversation))
    for log in item.stash.get(_SIMULATOR_LOGS_KEY, []):
        try:
            text = log.read_text(encoding="utf-8", errors="replace")
        except OSError as error:
            text = f"(cannot read {log}: {error})"
        # The newest output says most about a failure; a long run keeps its end.
        if len(text) > 20000:
            text = "...\n" + text[-20000:]
        report.sections.append((f"velmora-device output {log.name}", text))


_CONVERSATION = "velmora conversation"


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_logreport(report: pytest.TestReport) -> None:
    """Puts a failed test's conversations in its testcase's system-out of --junitxml's report."""
    if not report.failed or _JUNIT is None:
        return
    sections = [text for title, text in report.sections if title.startswith(_CONVERSATION)]
    xml = _JUNIT["config"].stash.get(_JUNIT["key"], None)
    if not sections or xml is None:
        return
    node = ElementTree.Element("system-out")
    # pytest's own escaping: what XML cannot carry is shown, never written raw.
    node.text = _JUNIT["escape"]("\n".join(sections))
    xml.node_reporter(report).append(node)


def record_device(request: pytest.FixtureRequest, device: velmora.Device) -> velmora.Device:
    """Attaches the transcript of a Device a test made itself to the report when the test fails."""
    request.node.stash.setdefault(_DEVICES_KEY, []).append(device)
    return device
