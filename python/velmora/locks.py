"""Device reservations across test runs, processes and machines.

A lock URL names where reservations live:

* ``file:DIR`` (the default, one machine): one lock file per device in DIR, held with ``flock``; the
  kernel lets it go the moment its holder dies, however it dies. Nothing to install or start.
* ``redis://HOST:PORT[/DB]`` (many machines): a lease per device (``SET key holder NX PX ttl``), renewed
  while it is held, let go by a check-and-delete, and lost by itself within its ttl when the holder dies.

Each reservation records its holder: host, process, user, test and start time, which a waiter shows and
``python3 -m velmora.locks URL`` lists (``--break DEVICE`` ends one held by a holder that is gone).
"""

from __future__ import annotations

import argparse
import fcntl
import getpass
import json
import os
import socket
import sys
import threading
import time
from typing import Dict, Optional

DEFAULT_TTL = 10.0  # seconds a Redis lease lives without renewal
_PREFIX = "velmora:lock:"


def lock_file_name(device: str) -> str:
    """The device's name with every byte but letters, digits, '.' and '-' as %XX: readable, unique, and
    the name velmora-cli uses too ("127.0.0.1%3A8899.lock")."""
    return "".join(chr(b) if chr(b).isascii() and (chr(b).isalnum() or chr(b) in ".-") else f"%{b:02X}"
                   for b in device.encode()) + ".lock"


def default_url() -> str:
    """The lock URL when none is given: VELMORA_LOCK, else a folder under the user's runtime directory."""
    configured = os.environ.get("VELMORA_LOCK")
    if configured:
        return configured
    runtime = os.environ.get("XDG_RUNTIME_DIR") or os.path.join("/tmp", f"velmora-{os.getuid()}")
    return "file:" + os.path.join(runtime, "velmora-locks")


def holder_record(test: str = "") -> dict:
    return {
        "host": socket.gethostname(),
        "pid": os.getpid(),
        "user": getpass.getuser(),
        "test": test,
        "since": time.time(),
    }


def describe(holder: Optional[dict]) -> str:
    """"pid 4242 of alice on rack-2, test_boot, for 12 s"."""
    if not holder:
        return "an unknown holder"
    held = max(0.0, time.time() - float(holder.get("since", time.time())))
    test = f", {holder['test']}" if holder.get("test") else ""
    return f"pid {holder.get('pid')} of {holder.get('user')} on {holder.get('host')}{test}, for {held:.0f} s"


class LockTimeout(Exception):
    """The device stayed held for the whole wait; the message names who holds it."""


class Lease:
    """One device held; release() lets it go (a second call does nothing)."""

    def __init__(self, device: str, release):
        self.device = device
        self._release = release

    def release(self) -> None:
        if self._release is not None:
            release, self._release = self._release, None
            release()

    def __enter__(self) -> "Lease":
        return self

    def __exit__(self, *exc) -> None:
        self.release()


class FileLocks:
    """Reservations as flock'ed files in one folder of this machine."""

    def __init__(self, directory: str):
        self.directory = directory
        os.makedirs(directory, mode=0o700, exist_ok=True)

    def _path(self, device: str) -> str:
        return os.path.join(self.directory, lock_file_name(device))

    def try_acquire(self, device: str, holder: dict) -> Optional[Lease]:
        descriptor = os.open(self._path(device), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(descriptor)
            return None
        record = json.dumps({"device": device, **holder}).encode()
        os.ftruncate(descriptor, 0)
        os.pwrite(descriptor, record, 0)

        def release() -> None:
            # The record goes before the lock, so nobody reads a free device as held.
            os.ftruncate(descriptor, 0)
            os.close(descriptor)

        return Lease(device, release)

    def holder(self, device: str) -> Optional[dict]:
        return self._read(self._path(device))

    def _read(self, path: str) -> Optional[dict]:
        """The holder of the lock file at path, or None when nobody holds it."""
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            return None
        try:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                data = os.pread(descriptor, 4096, 0)
                try:
                    return json.loads(data) if data else {}
                except ValueError:
                    return {}
            return None  # nobody holds it (the shared lock taken here goes with the descriptor)
        finally:
            os.close(descriptor)

    def holders(self) -> Dict[str, dict]:
        found = {}
        for name in sorted(os.listdir(self.directory)):
            if name.endswith(".lock"):
                holder = self._read(os.path.join(self.directory, name))
                if holder is not None:
                    found[holder.get("device", name)] = holder
        return found

    def break_lease(self, device: str) -> bool:
        """A file lock ends only with its holder: there is nothing to break. True when it is free."""
        return self.holder(device) is None


class RedisLocks:
    """Reservations as Redis leases, shared by every machine that reaches the server."""

    # Deletes the lease only if it is still ours: a lease that expired and went to another holder stays.
    _RELEASE = "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end"
    _RENEW = "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) else return 0 end"

    def __init__(self, url: str, ttl: float = DEFAULT_TTL):
        import redis  # Debian's python3-redis, needed only for this kind of lock

        self.client = redis.Redis.from_url(url, socket_timeout=5, socket_connect_timeout=5)
        self.ttl = ttl

    def try_acquire(self, device: str, holder: dict) -> Optional[Lease]:
        key = _PREFIX + device
        record = json.dumps({"device": device, "token": os.urandom(8).hex(), **holder})
        if not self.client.set(key, record, nx=True, px=int(self.ttl * 1000)):
            return None
        stop = threading.Event()

        def renew() -> None:
            # A third of the ttl apart, so one late renewal still finds the lease alive.
            while not stop.wait(self.ttl / 3):
                try:
                    if not self.client.eval(self._RENEW, 1, key, record, int(self.ttl * 1000)):
                        return  # lost (broken by hand): nothing more to renew
                except Exception:  # the server is away for a moment: the next turn tries again
                    pass

        renewer = threading.Thread(target=renew, name=f"velmora-lease-{device}", daemon=True)
        renewer.start()

        def release() -> None:
            stop.set()
            renewer.join()
            try:
                self.client.eval(self._RELEASE, 1, key, record)
            except Exception:
                pass  # the lease runs out by itself within its ttl

        return Lease(device, release)

    def holder(self, device: str) -> Optional[dict]:
        data = self.client.get(_PREFIX + device)
        return json.loads(data) if data else None

    def holders(self) -> Dict[str, dict]:
        found = {}
        for key in sorted(self.client.scan_iter(match=_PREFIX + "*")):
            data = self.client.get(key)
            if data:
                holder = json.loads(data)
                found[holder.get("device", key.decode()[len(_PREFIX):])] = holder
        return found

    def break_lease(self, device: str) -> bool:
        self.client.delete(_PREFIX + device)
        return True


def open_locks(url: Optional[str] = None):
    """The reservations a lock URL names (default_url() when None)."""
    url = url or default_url()
    if url.startswith("file:"):
        return FileLocks(url[len("file:"):])
    if url.startswith(("redis://", "rediss://", "unix://")):
        return RedisLocks(url)
    raise ValueError(f"a lock URL is file:DIR or redis://HOST:PORT, not {url!r}")


def acquire(locks, device: str, holder: dict, timeout: float, poll: float = 0.05, on_wait=None) -> Lease:
    """Holds device, waiting up to timeout seconds while someone else does; on_wait(holder) is told once
    when the wait begins. Raises LockTimeout naming the holder."""
    deadline = time.monotonic() + timeout
    told = False
    while True:
        lease = locks.try_acquire(device, holder)
        if lease is not None:
            return lease
        if not told and on_wait is not None:
            on_wait(locks.holder(device))
            told = True
        if time.monotonic() >= deadline:
            raise LockTimeout(f"{device} is held by {describe(locks.holder(device))}; waited {timeout:g} s")
        time.sleep(poll)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m velmora.locks", description="Lists who holds which device.")
    parser.add_argument("url", nargs="?", default=None, help="file:DIR or redis://HOST:PORT (default: VELMORA_LOCK "
                        "or the folder under the runtime directory)")
    parser.add_argument("--break", dest="broken", metavar="DEVICE", help="end the lease of DEVICE (Redis; a file "
                        "lock ends only with its holder)")
    options = parser.parse_args(argv)
    locks = open_locks(options.url)
    if options.broken:
        holder = locks.holder(options.broken)
        if holder is None:
            print(f"{options.broken} is free")
            return 0
        if locks.break_lease(options.broken) and locks.holder(options.broken) is None:
            print(f"{options.broken}: the lease of {describe(holder)} is broken")
            return 0
        print(f"{options.broken} stays held by {describe(holder)}: a file lock ends only with its holder",
              file=sys.stderr)
        return 1
    held = locks.holders()
    if not held:
        print("no device is held")
    for device, holder in held.items():
        print(f"{device}: {describe(holder)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
