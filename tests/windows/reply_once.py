"""A device for one connection on loopback: records the bytes that arrive, answers the first frame with
one frame of its own, and ends when the client hangs up.

usage: reply_once.py ADDRESS WIRE_FILE REPLY_TEXT
"""
import socket
import struct
import sys

MAGIC = 0x20189618


def frame(payload: bytes) -> bytes:
    # Written apart from the code under test: magic, length and byte sum, little-endian, then 8 zero bytes.
    return struct.pack("<III", MAGIC, len(payload), sum(payload)) + bytes(8) + payload


def main() -> int:
    address, wire_path, reply = sys.argv[1], sys.argv[2], sys.argv[3].encode("utf-8")
    assert address.startswith("127."), "loopback only"
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, 8899))
        listener.listen(1)
        print("listening", flush=True)
        listener.settimeout(60)
        connection, _ = listener.accept()
        connection.settimeout(30)
        received = b""
        replied = False
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                break
            received += chunk
            if not replied and len(received) >= 20:
                connection.sendall(frame(reply))
                replied = True
        with open(wire_path, "wb") as wire:
            wire.write(received)
    return 0


if __name__ == "__main__":
    sys.exit(main())
