"""Devices as most real ones behave: one console at a time. Each echoes every good frame it receives
and closes a second connection that arrives while one is open, counting it, so a test can tell that
two tests talked to one device at once."""

import socket
import threading

HEADER = 20


class ExclusiveDevice:
    def __init__(self, address: str, port: int):
        self.address = address
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((address, port))
        self._listener.listen(16)
        self._lock = threading.Lock()
        self._idle = threading.Event()
        self._idle.set()
        self.refused = 0  # second connections closed while one was open
        self.served = 0
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            # A console that has just closed its connection may reconnect before this device has read
            # the end of the old one: only a connection still open after a moment is a second console.
            if not self._idle.wait(0.1):
                with self._lock:
                    self.refused += 1
                connection.close()
                continue
            self._idle.clear()
            with self._lock:
                self.served += 1
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection: socket.socket) -> None:
        held = b""
        try:
            while True:
                data = connection.recv(65536)
                if not data:
                    break
                held += data
                while len(held) >= HEADER:
                    length = int.from_bytes(held[4:8], "little")
                    if len(held) < HEADER + length:
                        break
                    frame, held = held[: HEADER + length], held[HEADER + length :]
                    connection.sendall(frame)
        except OSError:
            pass
        finally:
            connection.close()
            self._idle.set()

    def close(self) -> None:
        self._listener.close()


def free_port(address: str) -> int:
    with socket.socket() as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]
