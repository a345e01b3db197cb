"""A fake device in the test process: listens on loopback, lets a test read what arrived and send exactly
the bytes it chooses."""

import socket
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
