"""Devices reserved across test runs: two pytest runs at once over one rack of exclusive devices (each
closes a second console), with the embedded file locks and with Redis; a holder killed outright; and
pool mode's promises (a dead device fails one test, fewer devices than workers run every test)."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import cli_program
from exclusive_device import ExclusiveDevice, free_port
from velmora import locks

SUITE = """
    import os
    import time

    import pytest

    @pytest.mark.parametrize("n", range({tests}))
    def test_echo(velmora_device, n):
        time.sleep(0.2)  # long enough that two tests on one device would overlap
        velmora_device.send(f"ping {{n}}")
        assert velmora_device.expect_exact(f"ping {{n}}").length == len(f"ping {{n}}")
        with open(os.environ["SCHEDULE_LOG"], "a") as log:
            log.write(f"{{os.environ['RUN']}} {{n}} {{velmora_device!r}}\\n")
"""


@pytest.fixture
def rack():
    port = free_port("127.0.9.1")
    started = [ExclusiveDevice(f"127.0.9.{i}", port) for i in range(1, 5)]
    yield port, started
    for device in started:
        device.close()


def _start(tmp_path, name, tests, *arguments):
    folder = tmp_path / name
    folder.mkdir()
    (folder / "test_inner.py").write_text(textwrap.dedent(SUITE.format(tests=tests)))
    environment = dict(os.environ, SCHEDULE_LOG=str(tmp_path / "schedule.log"), RUN=name)
    return subprocess.Popen(
        [sys.executable, "-m", "pytest", "-p", "velmora.pytest_plugin", "-q", "-p", "no:cacheprovider",
         str(folder / "test_inner.py"), *arguments],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=folder, env=environment)


def _finish(process):
    output, _ = process.communicate(timeout=50)
    return process.returncode, output


def _runs(tmp_path):
    log = tmp_path / "schedule.log"
    return [line.split(" ", 2) for line in log.read_text().splitlines()] if log.exists() else []


@pytest.mark.parametrize("backend", ["file", "redis"])
def test_two_runs_at_once_never_share_a_device(rack, tmp_path, backend, request):
    port, started = rack
    url = request.getfixturevalue("redis_url") if backend == "redis" else f"file:{tmp_path / 'locks'}"
    pool = [argument for device in started for argument in ("--velmora-pool", device.address)]
    runs = [_start(tmp_path, name, 8, "-n", "4", "--velmora-port", str(port), "--velmora-lock", url, *pool)
            for name in ("first", "second")]
    for process in runs:
        status, output = _finish(process)
        assert status == 0, output
        assert "8 passed" in output, output
    schedule = _runs(tmp_path)
    assert sorted((run, int(n)) for run, n, _ in schedule) == sorted(
        (run, n) for run in ("first", "second") for n in range(8))
    assert [device.refused for device in started] == [0, 0, 0, 0], "two tests talked to one device at once"
    assert sum(device.served for device in started) == 16


def test_a_file_lock_is_free_the_moment_its_holder_is_killed(tmp_path):
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, time
            from velmora import locks
            lease = locks.open_locks("file:{tmp_path}").try_acquire("127.0.9.9:8899", locks.holder_record("holding"))
            print("held" if lease else "refused", flush=True)
            time.sleep(60)
        """)], stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    assert holder.stdout.readline().strip() == "held"
    reservations = locks.open_locks(f"file:{tmp_path}")
    assert reservations.try_acquire("127.0.9.9:8899", locks.holder_record()) is None
    seen = reservations.holder("127.0.9.9:8899")
    assert (seen["pid"], seen["test"]) == (holder.pid, "holding")
    with pytest.raises(locks.LockTimeout, match=f"pid {holder.pid} of .*holding"):
        locks.acquire(reservations, "127.0.9.9:8899", locks.holder_record(), timeout=0.1)
    holder.send_signal(signal.SIGKILL)
    holder.wait()
    lease = reservations.try_acquire("127.0.9.9:8899", locks.holder_record("next"))
    assert lease is not None, "the kernel let the killed holder's lock go"
    assert reservations.holder("127.0.9.9:8899")["test"] == "next"
    lease.release()
    assert reservations.holder("127.0.9.9:8899") is None
    assert reservations.holders() == {}


def test_a_dead_pool_device_fails_exactly_one_test(rack, tmp_path):
    port, started = rack
    started[3].close()  # nothing answers there any more
    pool = [argument for device in started for argument in ("--velmora-pool", device.address)]
    status, output = _finish(_start(tmp_path, "run", 12, "-n", "4", "--velmora-port", str(port), "--velmora-lock",
                                    f"file:{tmp_path / 'locks'}", *pool))
    assert status == 1, output
    assert "11 passed, 1 error" in output, output
    assert f"pool device {started[3].address} cannot be reached" in output
    assert len(_runs(tmp_path)) == 11


def test_fewer_devices_than_workers_runs_every_test(rack, tmp_path):
    port, started = rack
    pool = [argument for device in started[:2] for argument in ("--velmora-pool", device.address)]
    status, output = _finish(_start(tmp_path, "run", 8, "-n", "4", "--velmora-port", str(port), "--velmora-lock",
                                    f"file:{tmp_path / 'locks'}", *pool))
    assert status == 0, output
    assert "8 passed" in output, output
    assert {device for _, _, device in _runs(tmp_path)} == {
        f"velmora.Device('{device.address}:{port}')" for device in started[:2]}
    assert [device.refused for device in started[:2]] == [0, 0]


def test_velmora_cli_waits_for_a_device_the_plugin_holds(rack, tmp_path):
    port, started = rack
    cli = cli_program()
    url = f"file:{tmp_path / 'locks'}"
    name = f"{started[0].address}:{port}"
    lease = locks.open_locks(url).try_acquire(name, locks.holder_record("test_in_python"))
    assert lease is not None
    refused = subprocess.run([cli, "--lock", url, "--lock-timeout", "0.2", "-p", str(port), started[0].address, "x"],
                             capture_output=True, text=True, timeout=30)
    assert refused.returncode == 3
    assert f"{name} is held by pid {os.getpid()} of " in refused.stderr
    assert "test_in_python" in refused.stderr
    lease.release()
    served = subprocess.run([cli, "--wait", "0", "--lock", url, "-p", str(port), started[0].address, "x"],
                            capture_output=True, text=True, timeout=30)
    assert served.returncode == 0, served.stderr
    assert locks.open_locks(url).holders() == {}


def _victim(tmp_path):
    victim = tmp_path / "precious.txt"
    victim.write_text("keep me")
    return victim


def _prepared_folders(tmp_path):
    """What another local user can leave where velmora will look: (the folder, what the message names).
    A folder owned by another user is only possible to make as root."""
    victim = _victim(tmp_path)
    cases = []
    linked_file = tmp_path / "linked-file"
    linked_file.mkdir(mode=0o700)
    (linked_file / "127.0.0.1%3A9300.lock").symlink_to(victim)
    cases.append((linked_file, "127.0.0.1%3A9300.lock is a symbolic link, which velmora never makes: remove it"))
    plain = tmp_path / "plain"
    plain.write_text("x")
    cases.append((plain, f"{plain} is not a folder: remove it, or name another folder (file:DIR)"))
    if os.geteuid() == 0:
        theirs = tmp_path / "theirs"
        theirs.mkdir()
        theirs.chmod(0o777)
        (theirs / "127.0.0.1%3A9300.lock").symlink_to(victim)
        os.lchown(theirs / "127.0.0.1%3A9300.lock", 65534, 65534)
        os.chown(theirs, 65534, 65534)
        cases.append((theirs, f"{theirs} belongs to "))
        cases.append((theirs / "velmora-locks", f"{theirs} belongs to "))
    return victim, cases


def test_prepared_lock_folders_are_refused_in_python_and_the_victim_kept(tmp_path):
    victim, cases = _prepared_folders(tmp_path)
    for folder, message in cases:
        with pytest.raises(locks.LockError) as refused:
            reservations = locks.open_locks(f"file:{folder}")
            locks.acquire(reservations, "127.0.0.1:9300", locks.holder_record("t"), timeout=0)
        assert message in str(refused.value), folder
        assert victim.read_text() == "keep me"
    listing = subprocess.run([sys.executable, "-m", "velmora.locks", f"file:{cases[1][0]}"], capture_output=True,
                             text=True)
    assert listing.returncode == 1
    assert listing.stderr == f"velmora.locks: {cases[1][1]}\n"


def test_prepared_lock_folders_fail_the_plugins_test_with_the_reason(tmp_path):
    victim, cases = _prepared_folders(tmp_path)
    for index, (folder, message) in enumerate(cases):
        status, output = _finish(_start(tmp_path, f"run{index}", 1, "--velmora-address", "127.0.0.1",
                                        "--velmora-port", "9300", "--velmora-lock", f"file:{folder}"))
        assert status == 1, output
        assert message in output, output
        assert "Traceback" not in output and "NotADirectoryError" not in output, output
        assert victim.read_text() == "keep me"


def test_a_forged_holder_record_is_shown_as_such(tmp_path):
    assert locks.describe({"pid": 1, "user": "victim", "host": "h", "since": 0}) == \
        "an unknown holder (its record is not one velmora writes)"
    holder = locks.holder_record("test_boot")
    assert locks.describe(holder) == f"pid {os.getpid()} of {holder['user']} on {holder['host']}, test_boot, for 0 s"
    assert locks.lock_file_name("lab_rack:8899") == "lab%5Frack%3A8899.lock"


def test_velmora_cli_refuses_a_prepared_lock_folder(tmp_path):
    cli = cli_program()
    victim, cases = _prepared_folders(tmp_path)
    for folder, message in cases:
        refused = subprocess.run([cli, "--lock", f"file:{folder}", "-p", "9300", "127.0.0.1", "x"],
                                 capture_output=True, text=True, timeout=30)
        assert refused.returncode == 3
        assert refused.stderr.startswith("velmora-cli: cannot reserve 127.0.0.1:9300: ")
        assert message in refused.stderr
        assert victim.read_text() == "keep me"


def test_a_waiter_killed_in_the_queue_does_not_hold_up_the_next(tmp_path):
    url = f"file:{tmp_path / 'locks'}"
    reservations = locks.open_locks(url)
    held = reservations.try_acquire("queued", locks.holder_record("first"))
    waiter = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        from velmora import locks
        print("waiting", flush=True)
        locks.acquire(locks.open_locks("{url}"), "queued", locks.holder_record("killed"), timeout=60)
    """)], stdout=subprocess.PIPE, text=True)
    assert waiter.stdout.readline() == "waiting\n"
    deadline = time.monotonic() + 10
    while not [name for name in os.listdir(tmp_path / "locks") if ".wait." in name]:
        assert time.monotonic() < deadline, "the waiter never queued"
        time.sleep(0.01)
    waiter.kill()
    waiter.wait()
    held.release()
    asked = time.monotonic()
    lease = locks.acquire(reservations, "queued", locks.holder_record("next"), timeout=5)
    assert time.monotonic() - asked < 0.5
    assert reservations.holder("queued")["test"] == "next"
    lease.release()
    assert [name for name in os.listdir(tmp_path / "locks")] == ["queued.lock"]


def test_a_pool_hands_out_the_free_device_while_another_run_holds_one(rack, tmp_path):
    port, started = rack
    url = f"file:{tmp_path / 'locks'}"
    held = locks.open_locks(url).try_acquire(f"{started[0].address}:{port}", locks.holder_record("other run"))
    pool = [argument for device in started[:2] for argument in ("--velmora-pool", device.address)]
    status, output = _finish(_start(tmp_path, "run", 3, "--velmora-port", str(port), "--velmora-lock", url,
                                    "--velmora-lock-timeout", "2", *pool))
    assert status == 0, output
    assert {device for _, _, device in _runs(tmp_path)} == {f"velmora.Device('{started[1].address}:{port}')"}
    held.release()
