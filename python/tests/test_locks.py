"""Devices reserved across test runs: two pytest runs at once over one rack of exclusive devices (each
closes a second console), with the embedded file locks and with Redis; a holder killed outright; and
pool mode's promises (a dead device fails one test, fewer devices than workers run every test)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from exclusive_device import ExclusiveDevice, free_port
import velmora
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


def _redis_server():
    """The Redis server program. Debian's redis-tools has it as redis-check-rdb, which serves when called
    by the name redis-server; the redis-server package only adds a system service."""
    server = shutil.which("redis-server")
    if server is not None:
        return server
    checker = shutil.which("redis-check-rdb")
    if checker is not None and os.path.realpath(checker).endswith("redis-check-rdb"):
        return checker
    return None


@pytest.fixture
def redis_url(tmp_path):
    server = _redis_server()
    if server is None:
        pytest.skip("redis-server is not installed")
    pytest.importorskip("redis")
    # A free port may be taken before the server binds it: then the server exits, and another is tried.
    for attempt in range(5):
        port = free_port("127.0.0.1")
        log = tmp_path / f"redis-{attempt}.log"
        with open(log, "wb") as output:
            process = subprocess.Popen(
                ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                 "--dir", str(tmp_path), "--logfile", ""], executable=server, stdout=output,
                stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while process.poll() is None and "Ready to accept connections" not in log.read_text(errors="replace"):
            if time.monotonic() > deadline:
                process.kill()
                pytest.fail(f"redis-server did not say it was ready within 20 s:\n{log.read_text()}")
            time.sleep(0.02)
        if process.poll() is None:
            break
        if "Address already in use" not in log.read_text(errors="replace"):
            pytest.fail(f"redis-server exited with status {process.returncode}:\n{log.read_text()}")
    else:
        pytest.fail("redis-server found no free port in 5 tries")
    yield f"redis://127.0.0.1:{port}/0"
    process.terminate()
    process.wait(timeout=10)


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


def test_a_redis_lease_outlives_its_killed_holder_only_until_its_ttl(redis_url):
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import time
            from velmora import locks
            reservations = locks.RedisLocks("{redis_url}", ttl=1.0)
            lease = reservations.try_acquire("rack-1", locks.holder_record("holding"))
            print("held" if lease else "refused", flush=True)
            time.sleep(60)
        """)], stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    assert holder.stdout.readline().strip() == "held"
    reservations = locks.RedisLocks(redis_url, ttl=1.0)
    time.sleep(1.5)  # past one ttl: the holder's renewals keep it
    assert reservations.try_acquire("rack-1", locks.holder_record()) is None
    assert reservations.holders()["rack-1"]["pid"] == holder.pid
    holder.send_signal(signal.SIGKILL)
    holder.wait()
    lease = locks.acquire(reservations, "rack-1", locks.holder_record("next"), timeout=5)
    assert reservations.holder("rack-1")["test"] == "next"
    lease.release()
    assert reservations.holders() == {}
    # The listing command says who holds what.
    other = reservations.try_acquire("rack-2", locks.holder_record("listed"))
    listing = subprocess.run([sys.executable, "-m", "velmora.locks", redis_url], capture_output=True, text=True,
                             check=True).stdout
    assert listing.startswith("rack-2: pid ") and "listed" in listing
    other.release()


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
    device_program = os.environ.get("VELMORA_DEVICE", "")
    cli = os.path.join(os.path.dirname(os.path.dirname(device_program)), "cli", "velmora-cli")
    if not os.path.exists(cli):
        pytest.skip("velmora-cli is not built beside velmora-device")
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
    device_program = os.environ.get("VELMORA_DEVICE", "")
    cli = os.path.join(os.path.dirname(os.path.dirname(device_program)), "cli", "velmora-cli")
    if not os.path.exists(cli):
        pytest.skip("velmora-cli is not built beside velmora-device")
    victim, cases = _prepared_folders(tmp_path)
    for folder, message in cases:
        refused = subprocess.run([cli, "--lock", f"file:{folder}", "-p", "9300", "127.0.0.1", "x"],
                                 capture_output=True, text=True, timeout=30)
        assert refused.returncode == 3
        assert refused.stderr.startswith("velmora-cli: cannot reserve 127.0.0.1:9300: ")
        assert message in refused.stderr
        assert victim.read_text() == "keep me"


HOLDER = """
    import sys
    import velmora
    from velmora import locks
    reservations = locks.RedisLocks({url!r}, ttl=1.0)
    lease = reservations.try_acquire("bench-7", locks.holder_record("first"))
    device = velmora.Device("127.0.0.1", {port}, lease=lease)
    print("held", lease.fence, flush=True)
    sys.stdin.readline()
    try:
        device.send("after the pause")
        print("sent", flush=True)
    except locks.LeaseLost as lost:
        print("lost:", lost, flush=True)
    print("released" if lease.release() else "release says lost", flush=True)
"""


def test_a_holder_paused_past_its_ttl_learns_it_lost_the_device_before_using_it(redis_url, fake_device):
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER.format(url=redis_url, port=fake_device.port))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        fake_device.accept()
        first = holder.stdout.readline().split()
        assert first[0] == "held", first
        # Stopped as a debugger or an overloaded machine stops it, past its ttl: another run takes over.
        holder.send_signal(signal.SIGSTOP)
        reservations = locks.RedisLocks(redis_url, ttl=1.0)
        lease = locks.acquire(reservations, "bench-7", locks.holder_record("second"), timeout=5)
        assert lease.fence == int(first[1]) + 1
        holder.send_signal(signal.SIGCONT)
        holder.stdin.write("\n")
        holder.stdin.flush()
        lost = holder.stdout.readline()
        assert lost.startswith("lost: the reservation of bench-7 was lost at "), lost
        assert f"now held by pid {os.getpid()} of " in lost and ", second, for " in lost, lost
        assert holder.stdout.readline() == "release says lost\n"
        assert holder.wait(timeout=10) == 0
        fake_device.connection.settimeout(0.2)
        assert fake_device.receive(1) == b"", "the first holder sent to a device another run held"
        assert reservations.holder("bench-7")["test"] == "second", "the lost holder's release took the new lease"
        assert lease.release()
    finally:
        holder.kill()
        holder.wait()


def test_a_lease_on_a_server_restarted_empty_is_lost(redis_url):
    import redis

    reservations = locks.RedisLocks(redis_url, ttl=0.6)
    lease = reservations.try_acquire("bench-8", locks.holder_record("t"))
    assert lease is not None
    redis.Redis.from_url(redis_url).flushall()
    # The renewer finds the lease gone at its next turn, a third of the ttl on.
    deadline = time.monotonic() + 5
    while lease.lost is None and time.monotonic() < deadline:
        time.sleep(0.05)
    lost = r"bench-8 was lost at \d\d:\d\d:\d\d \(it ran out or was broken before it was renewed\); held by nobody now"
    with pytest.raises(locks.LeaseLost, match=lost):
        lease.check()
    assert lease.release() is False


def test_one_renewer_keeps_every_lease_of_a_process(redis_url):
    reservations = locks.RedisLocks(redis_url, ttl=0.6)
    leases = [reservations.try_acquire(f"rack-{i}", locks.holder_record("t")) for i in range(50)]
    time.sleep(1.5)  # more than two ttls
    assert [thread.name for thread in threading.enumerate()].count("velmora-lease-renewer") == 1
    assert sorted(reservations.holders()) == sorted(f"rack-{i}" for i in range(50))
    for lease in leases:
        lease.check()
        assert lease.release()
    assert reservations.holders() == {}


def test_an_acquire_whose_reply_is_late_leaves_no_lease_behind(redis_url):
    """The server takes the lease but its reply comes after the client gave up: the lease is given
    back, not left held by nobody for a ttl."""
    server_port = int(redis_url.rsplit(":", 1)[1].split("/")[0])
    listener = socket.create_server(("127.0.0.1", 0))
    late = threading.Event()
    late.set()

    def relay(source, target, delay_first):
        try:
            while chunk := source.recv(65536):
                if delay_first and late.is_set():
                    late.clear()
                    time.sleep(1.0)
                target.sendall(chunk)
        except OSError:
            pass
        finally:
            target.close()

    def serve():
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", server_port))
            threading.Thread(target=relay, args=(client, server, False), daemon=True).start()
            threading.Thread(target=relay, args=(server, client, True), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    try:
        slow = locks.RedisLocks(f"redis://127.0.0.1:{listener.getsockname()[1]}/0", timeout=0.5)
        with pytest.raises(locks.LockError, match="reserving bench-9 failed"):
            slow.try_acquire("bench-9", locks.holder_record("t"))
        assert locks.RedisLocks(redis_url).holder("bench-9") is None
    finally:
        listener.close()


CONTENDER = """
    import json, sys, time
    from velmora import locks
    url, start, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    reservations = locks.open_locks(url)
    while time.time() < start:
        time.sleep(0.001)
    waits = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        asked = time.monotonic()
        lease = locks.acquire(reservations, "contended", locks.holder_record("c"), timeout=10)
        waits.append(time.monotonic() - asked)
        time.sleep(0.002)
        lease.release()
    print(json.dumps({"count": len(waits), "worst": max(waits)}))
"""


@pytest.mark.parametrize("backend", ["file", "redis"])
def test_two_contenders_that_ask_again_at_once_take_turns(tmp_path, backend, request):
    """Each holds for 2 ms and asks again the moment it lets go: a waiter that waits longer is served
    first, so neither starves (a bare flock gave one 2,134 turns to the other's 279)."""
    url = request.getfixturevalue("redis_url") if backend == "redis" else f"file:{tmp_path / 'locks'}"
    start = time.time() + 1.0
    contenders = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(CONTENDER), url, str(start), "2"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    results = []
    for contender in contenders:
        output, errors = contender.communicate(timeout=30)
        assert contender.returncode == 0, errors
        results.append(json.loads(output))
    total = sum(result["count"] for result in results)
    assert total > 100, results
    for result in results:
        assert result["count"] >= 0.4 * total, results
        assert result["worst"] <= 0.2, results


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


def _cli():
    device_program = os.environ.get("VELMORA_DEVICE", "")
    cli = os.path.join(os.path.dirname(os.path.dirname(device_program)), "cli", "velmora-cli")
    if not os.path.exists(cli):
        pytest.skip("velmora-cli is not built beside velmora-device")
    return cli


def test_velmora_cli_takes_redis_leases_in_turn_with_the_plugin(redis_url, fake_device):
    cli = _cli()
    name = f"127.0.0.1:{fake_device.port}"
    reservations = locks.RedisLocks(redis_url)
    lease = reservations.try_acquire(name, locks.holder_record("test_in_python"))
    environment = dict(os.environ, VELMORA_LOCK=redis_url)
    refused = subprocess.run([cli, "--lock-timeout", "0.3", "-p", str(fake_device.port), "127.0.0.1", "x"],
                             capture_output=True, text=True, timeout=30, env=environment)
    assert refused.returncode == 3, refused.stderr
    lines = refused.stderr.splitlines()
    assert lines[0].startswith(f"velmora-cli: waiting for {name}, held by pid {os.getpid()} of "), lines
    assert lines[-1].startswith(f"velmora-cli: cannot reserve {name}: {name} is held by pid {os.getpid()} of ")
    assert "test_in_python" in lines[-1]
    lease.release()
    # Now velmora-cli holds it, and a test that asks meanwhile is told who.
    holding = subprocess.Popen([cli, "--wait", "1", "-p", str(fake_device.port), "127.0.0.1", "x"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
    fake_device.accept()
    assert fake_device.receive(21) == velmora.build_frame("x")
    assert reservations.try_acquire(name, locks.holder_record("t")) is None
    assert reservations.holder(name)["test"] == "velmora-cli"
    assert reservations.holder(name)["pid"] == holding.pid
    assert holding.wait(timeout=30) == 0, holding.stderr.read()
    assert reservations.holders() == {}


def test_velmora_cli_that_loses_its_redis_lease_stops_with_its_own_status(redis_url, fake_device):
    import redis

    cli = _cli()
    name = f"127.0.0.1:{fake_device.port}"
    holding = subprocess.Popen([cli, "--lock", redis_url, "--wait", "30", "-p", str(fake_device.port), "127.0.0.1",
                                "x"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    fake_device.accept()
    assert fake_device.receive(21) == velmora.build_frame("x")
    redis.Redis.from_url(redis_url).flushall()  # a server restarted empty
    lost = time.monotonic()
    output, errors = holding.communicate(timeout=30)
    # Renewed every third of its 10 s ttl: the loss is seen at the next renewal.
    assert time.monotonic() - lost < 5
    assert holding.returncode == 8, errors
    assert errors.startswith(f"velmora-cli: the reservation of {name} was lost at "), errors
    assert "(it ran out or was broken before it was renewed); held by nobody now" in errors
    assert "the reservation of" in output  # the transcript says so too
