"""What the module promises at its limits: failures with their reasons, any timeout, bounded memory for
frames nobody reads, Ctrl+C during a send, and parse_frames over everything velmora sends."""

import math
import os
import signal
import threading
import time

import pytest

import velmora
from velmora import build_frame, parse_frames


# AddressSanitizer holds freed memory back and maps shadow memory: sizes say nothing under it.
_SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def _resident_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def test_refused_connection_says_why(fake_device):
    port = fake_device.port
    fake_device.close()
    with pytest.raises(velmora.ConnectError) as raised:
        velmora.Device("127.0.0.1", port, connect_timeout=math.inf)
    error = raised.value
    assert (error.reason, error.errno) == ("refused", 111)
    assert error.address == "127.0.0.1"
    assert str(error) == f"cannot connect to 127.0.0.1:{port}: connection refused (errno 111)"
    assert "within" not in str(error)


def test_infinite_timeouts_wait_as_long_as_it_takes(connected):
    device, fake = connected
    threading.Timer(0.2, fake.send, args=(build_frame("late"),)).start()
    assert device.expect("late", timeout=math.inf).text == "late"
    assert device.frames(timeout=0) == []


def test_unread_frames_are_bounded_and_none_is_lost(connected):
    device, fake = connected
    count, batch = 100_000, 1000
    filler = b"x" * 2000
    start = _resident_bytes()

    def flood():
        # One buffer, refilled: a fresh 2 MB string per batch would grow this process's heap by itself.
        size = len(build_frame(b"%08d" % 0 + filler))
        buffer = bytearray(size * batch)
        for first in range(0, count, batch):
            for number in range(first, first + batch):
                offset = (number - first) * size
                buffer[offset : offset + size] = build_frame(b"%08d" % number + filler)
            fake.send(buffer)

    fake.connection.settimeout(60)
    sender = threading.Thread(target=flood)
    sender.start()
    # The receiver stops at the queue's limit and TCP makes the device wait.
    deadline = time.monotonic() + 20
    while device._connection.queued() < velmora.QUEUE_LIMIT and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.3)
    assert device._connection.queued() == velmora.QUEUE_LIMIT
    assert sender.is_alive()  # still waiting to send the rest
    assert _SANITIZED or _resident_bytes() - start < 64 * 1024 * 1024

    received = 0
    while received < count:
        for frame in device.frames(timeout=10):
            assert frame.payload[:8] == b"%08d" % received
            received += 1
    sender.join()
    assert received == count
    assert _SANITIZED or _resident_bytes() - start < 64 * 1024 * 1024


def test_ctrl_c_interrupts_a_send_that_waits_for_room(connected):
    device, _ = connected  # the fake device never reads
    fired = []

    def interrupt():
        fired.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(1.0, interrupt).start()
    with pytest.raises(KeyboardInterrupt):
        for _ in range(100_000):
            device.send(b"s" * velmora.MAX_PAYLOAD)
    assert time.monotonic() - fired[0] < 0.5
    assert "cancelled" in device.transcript()


def test_parse_frames_takes_every_frame_velmora_sends_and_says_what_it_skipped():
    largest = build_frame(b"L" * velmora.MAX_PAYLOAD)
    broken = build_frame("ok")[:-1] + b"X"
    frames, rest = parsed = parse_frames(b"junk" + largest + broken + build_frame("end") + build_frame("tail")[:7])
    assert [frame.length for frame in frames] == [velmora.MAX_PAYLOAD, 3]
    assert rest == build_frame("tail")[:7]
    assert parsed.skipped == [
        velmora.Skipped("discarded", 4, "no frame magic where a frame must start"),
        velmora.Skipped("dropped", 22, "bad checksum: frame says 0x000000DA, payload sums to 0x000000C7"),
    ]


def test_connected_comes_before_anything_received_in_every_run(fake_device):
    stop = threading.Event()
    burst = b"\x55" * 300 + build_frame("hello")

    def flood():
        fake_device._listener.settimeout(0.02)
        while not stop.is_set():
            try:
                connection, _ = fake_device._listener.accept()
            except OSError:
                continue
            connection.sendall(burst)
            connection.close()

    flooding = threading.Thread(target=flood)
    flooding.start()
    target = f"{fake_device.address}:{fake_device.port}"
    expected = [
        f"! connecting to {target}",
        f"! connected to {target}",
        "! discarded 300 bytes: no frame magic where a frame must start",
        '< 5 "hello"',
        "! connection closed by the device",
    ]
    try:
        for run in range(1000):
            with velmora.Device(fake_device.address, fake_device.port) as device:
                with pytest.raises(velmora.ConnectionClosed):
                    device.expect("never", timeout=5)
                lines = [line.split(" ", 1)[1] for line in device.transcript().splitlines()[1:]]
            assert lines == expected, f"run {run}"
    finally:
        stop.set()
        flooding.join()
