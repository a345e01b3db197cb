"""Redis leases as a lab shares them across machines: a holder that dies, one that lives on without
its lease (paused past its ttl, a server restarted empty), a reply lost on the way, one renewer per
process; waits that take turns with either kind of lock; and velmora-cli's Redis leases beside the
plugin's."""

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmora
from conftest import cli_program
from velmora import locks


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


def test_velmora_cli_takes_redis_leases_in_turn_with_the_plugin(redis_url, fake_device):
    cli = cli_program()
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

    cli = cli_program()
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


STUCK = """
    import math, re, sys, time
    import velmora
    from velmora import locks
    reservations = locks.RedisLocks({url!r}, ttl=1.0)
    lease = reservations.try_acquire("bench-10", locks.holder_record("stuck"))
    device = velmora.Device("127.0.0.1", {port}, lease=lease)
    # A match that backtracks for about 2.5 s in re, holding the GIL all along (the renewer cannot run).
    started = time.monotonic()
    re.match(r"(a+)+$", "a" * 20 + "b")
    size = 20 + max(0, math.ceil(math.log2(2.5 / max(time.monotonic() - started, 1e-4))))
    print("held", flush=True)
    sys.stdin.readline()
    re.match(r"(a+)+$", "a" * size + "b")
    try:
        device.send("after the match")
        print("sent", flush=True)
    except locks.LeaseLost as lost:
        print("lost:", lost, flush=True)
"""


def test_a_holder_stuck_in_a_match_learns_it_lost_the_device_before_using_it(redis_url, fake_device):
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(STUCK.format(url=redis_url, port=fake_device.port))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        fake_device.accept()
        assert holder.stdout.readline() == "held\n"
        holder.stdin.write("go\n")
        holder.stdin.flush()
        reservations = locks.RedisLocks(redis_url, ttl=1.0)
        lease = locks.acquire(reservations, "bench-10", locks.holder_record("second"), timeout=10)
        lost = holder.stdout.readline()
        assert lost.startswith("lost: the reservation of bench-10 was lost at "), lost
        assert f"now held by pid {os.getpid()} of " in lost and ", second, for " in lost, lost
        assert holder.wait(timeout=10) == 0
        fake_device.connection.settimeout(0.2)
        assert fake_device.receive(1) == b"", "the stuck holder sent to a device another run held"
        assert lease.release()
    finally:
        holder.kill()
        holder.wait()


UNSEEN_LOSS = """
    import time
    import redis

    def test_loses_its_lease_after_its_last_send(velmora_device):
        velmora_device.send("only")
        redis.Redis.from_url({url!r}).flushall()  # the lease is gone; the test does not use the device again
        deadline = time.monotonic() + 10
        while velmora_device.lease.lost is None and time.monotonic() < deadline:
            time.sleep(0.05)
"""


def test_a_lease_lost_after_the_tests_last_use_fails_its_teardown(redis_url, fake_device, tmp_path):
    (tmp_path / "test_inner.py").write_text(textwrap.dedent(UNSEEN_LOSS.format(url=redis_url)))
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "velmora.pytest_plugin", "-q", str(tmp_path / "test_inner.py"),
         "--velmora-address", f"127.0.0.1:{fake_device.port}", "--velmora-lock", redis_url],
        capture_output=True, text=True, timeout=50, cwd=tmp_path)
    # The test passed, but what it ran on was not its own to the end: the teardown says so.
    assert "1 passed, 1 error" in result.stdout, result.stdout + result.stderr
    assert "LeaseLost" in result.stdout and "ran out or was broken before it was renewed" in result.stdout, result.stdout
