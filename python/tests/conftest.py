"""A fake device in the test process: listens on loopback, lets a test read what arrived and send exactly
the bytes it chooses."""

import os
import shutil
import socket
import subprocess
import threading
import time

import pytest


class FakeDevice:
    def __init__(self, address: str = "127.0.0.1"):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((address, 0))
        self._listener.listen(4)
        self.address, self.port = self._listener.getsockname()[:2]
        self.connection = None

    def accept(self, timeout: float = 5.0) -> None:
        self._listener.settimeout(timeout)
        self.connection, _ = self._listener.accept()
        self.connection.settimeout(timeout)

    def receive(self, count: int) -> bytes:
        data = b""
        while len(data) < count:
            chunk = self.connection.recv(count - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def send(self, data: bytes) -> None:
        self.connection.sendall(data)

    def close_connection(self) -> None:
        if self.connection is not None:
            self.connection.close()
            self.connection = None

    def close(self) -> None:
        self.close_connection()
        self._listener.close()


@pytest.fixture
def fake_device():
    device = FakeDevice()
    yield device
    device.close()


@pytest.fixture
def connected(fake_device):
    """A velmora.Device connected to the fake device, and the fake device."""
    import velmora

    accepting = threading.Thread(target=fake_device.accept)
    accepting.start()
    device = velmora.Device(fake_device.address, fake_device.port, connect_timeout=5)
    accepting.join()
    yield device, fake_device
    device.close()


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
        port = _free_port("127.0.0.1")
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


def _free_port(address: str) -> int:
    with socket.socket() as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


def cli_program() -> str:
    """velmora-cli of the build the tests run from (beside VELMORA_DEVICE); the test is skipped without it."""
    device_program = os.environ.get("VELMORA_DEVICE", "")
    cli = os.path.join(os.path.dirname(os.path.dirname(device_program)), "cli", "velmora-cli")
    if not os.path.exists(cli):
        pytest.skip("velmora-cli is not built beside velmora-device")
    return cli
