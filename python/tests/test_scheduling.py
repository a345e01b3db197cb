"""The plugin's device scheduling, against devices that close a second concurrent connection: with
several xdist workers no device ever serves two tests at once, in address mode and in pool mode."""

import os
import subprocess
import sys
import textwrap

import pytest

from exclusive_device import ExclusiveDevice, free_port

SUITE = """
    import os
    import time
    import pytest

    @pytest.mark.parametrize("n", range({tests}))
    def test_echo(velmora_device, n):
        time.sleep(0.3)  # long enough that two tests on one device would overlap
        velmora_device.send(f"ping {{n}}")
        assert velmora_device.expect_exact(f"ping {{n}}").length == len(f"ping {{n}}")
        with open(os.environ["SCHEDULE_LOG"], "a") as log:
            log.write(f"{{n}} {{velmora_device!r}}\\n")
"""


@pytest.fixture
def devices():
    port = free_port("127.0.8.1")
    started = [ExclusiveDevice(f"127.0.8.{i}", port) for i in range(1, 5)]
    yield port, started
    for device in started:
        device.close()


def _run(tmp_path, tests, *arguments):
    (tmp_path / "test_inner.py").write_text(textwrap.dedent(SUITE.format(tests=tests)))
    log = tmp_path / "schedule.log"
    environment = dict(os.environ, SCHEDULE_LOG=str(log))
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "velmora.pytest_plugin", "-q", str(tmp_path / "test_inner.py"), *arguments],
        capture_output=True,
        text=True,
        timeout=50,
        cwd=tmp_path,
        env=environment,
    )
    lines = log.read_text().splitlines() if log.exists() else []
    return result, [tuple(line.split(" ", 1)) for line in lines]


def test_every_test_on_every_device_never_two_at_once(devices, tmp_path):
    port, started = devices
    addresses = [argument for device in started for argument in ("--velmora-address", device.address)]
    result, runs = _run(tmp_path, 6, "-n", "4", "--dist", "load", "--velmora-port", str(port), *addresses)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "24 passed" in result.stdout
    assert sorted(runs) == sorted((str(n), f"velmora.Device('{d.address}:{port}')") for n in range(6) for d in started)
    assert [device.refused for device in started] == [0, 0, 0, 0]


def test_pool_runs_every_test_once_on_a_free_device(devices, tmp_path):
    port, started = devices
    pool = tmp_path / "pool.txt"
    # Comments after an address too; a device commented out is not handed out.
    pool.write_text("# the rack\n" + "\n".join(f"{device.address}   # bench {i}" for i, device in enumerate(started))
                    + "\n  # 127.0.8.9 is away\n")
    result, runs = _run(tmp_path, 12, "-n", "3", "--velmora-port", str(port), "--velmora-pool", str(pool),
                        "--junitxml", str(tmp_path / "report.xml"))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "12 passed" in result.stdout
    assert sorted(int(n) for n, _ in runs) == list(range(12))  # each test exactly once
    assert len({device for _, device in runs}) >= 3  # spread over the pool
    assert [device.refused for device in started] == [0, 0, 0, 0]
    report = (tmp_path / "report.xml").read_text()
    assert report.count('property name="velmora_device"') == 12


def test_unreachable_pool_device_fails_one_test_and_is_not_handed_out_again(devices, tmp_path):
    port, started = devices
    dead = "127.0.8.9"  # nothing listens there
    result, runs = _run(tmp_path, 6, "--velmora-port", str(port), "--velmora-pool", dead,
                        "--velmora-pool", started[0].address)
    assert result.returncode == 1
    assert "5 passed, 1 error" in result.stdout
    assert f"pool device {dead} cannot be reached, so it is not handed out again" in result.stdout
    assert f"cannot connect to {dead}:{port}: connection refused" in result.stdout
    assert len(runs) == 5
