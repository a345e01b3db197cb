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
import json
import os
import sys
import threading
import time
from typing import Dict, List, Optional

from velmora import _velmora

DEFAULT_TTL = 10.0  # seconds a Redis lease lives without renewal
_PREFIX = _velmora.REDIS_LOCK_PREFIX
_FENCE_PREFIX = _velmora.REDIS_FENCE_PREFIX
_QUEUE_PREFIX = _velmora.REDIS_QUEUE_PREFIX
_WAITER_PREFIX = _velmora.REDIS_WAITER_PREFIX


def lock_file_name(device: str) -> str:
    """The device's name with every byte but ASCII letters, digits, '.' and '-' as %XX: readable, unique,
    and the name velmora-cli uses too ("127.0.0.1%3A8899.lock"; both take it from the same C++)."""
    return _velmora.lock_file_name(device)


def default_url() -> str:
    """The lock URL when none is given: VELMORA_LOCK, else a folder under the user's runtime directory
    (without one, /tmp/velmora-UID, made private and checked before use)."""
    configured = os.environ.get("VELMORA_LOCK")
    if configured:
        return configured
    runtime = os.environ.get("XDG_RUNTIME_DIR") or os.path.join("/tmp", f"velmora-{os.getuid()}")
    return "file:" + os.path.join(runtime, "velmora-locks")


def holder_record(test: str = "") -> dict:
    """Who holds a device: host, pid, user, test and since, as every velmora front end records it."""
    record = json.loads(_velmora.holder_record("", test))
    del record["device"]
    return record


def describe(holder: Optional[dict]) -> str:
    """"pid 4242 of alice on rack-2, test_boot, for 12 s"; a record velmora would not have written is
    said to be one, not believed."""
    if holder is None:
        return "an unknown holder"
    return _velmora.describe_holder(json.dumps(holder).encode())


class LockError(Exception):
    """A reservation could not be made or looked at: a lock folder that is not safe to use, a Redis
    server that failed. The message names the place and the reason."""


class LockTimeout(Exception):
    """The device stayed held for the whole wait; the message names who holds it."""


class LeaseLost(Exception):
    """The reservation of a device ended while its holder still used it: a Redis lease that ran out (a
    holder paused past its ttl, a server restarted empty) or was broken, perhaps handed to another run.
    Every later operation on a Device that holds the lease raises it."""

    def __init__(self, device: str, lost_at: float, holder: Optional[dict], reason: str):
        self.device = device
        self.lost_at = lost_at
        self.holder = holder
        now = f"now held by {describe(holder)}" if holder else "held by nobody now"
        clock = time.strftime("%H:%M:%S", time.localtime(lost_at))
        super().__init__(f"the reservation of {device} was lost at {clock} ({reason}); {now}")


class Lease:
    """One device held; release() lets it go (a second call does nothing). check() raises LeaseLost once
    the reservation is known to be gone, and release() returns False for such a lease. A Redis lease
    carries a fencing token (fence), a number the server raises with every reservation of the device."""

    fence: Optional[int] = None

    def __init__(self, device: str, release):
        self.device = device
        self._release = release
        self.lost: Optional[LeaseLost] = None

    def check(self) -> None:
        if self.lost is not None:
            raise self.lost

    def release(self) -> bool:
        if self._release is not None:
            release, self._release = self._release, None
            release()
        return self.lost is None

    def __enter__(self) -> "Lease":
        return self

    def __exit__(self, *exc) -> None:
        self.release()


def _parse_record(data: Optional[bytes]) -> Optional[dict]:
    """A held file's record as a dict; one that is not a JSON object is kept as text, for describe() to
    call unreadable."""
    if data is None:
        return None
    try:
        record = json.loads(data)
    except ValueError:
        record = None
    return record if isinstance(record, dict) else {"unreadable": data.decode(errors="replace")}


class FileLocks:
    """Reservations as flock'ed files in one folder of this machine, through the same C++ as
    velmora-cli: the folder and every file in it are checked before anything is written (see
    locks/device_lock.h), and an unsafe one raises LockError."""

    def __init__(self, directory: str):
        self.directory = directory
        self._folder, error = _velmora.open_lock_folder(directory)
        if self._folder is None:
            raise LockError(error)

    def try_acquire(self, device: str, holder: dict) -> Optional[Lease]:
        held, error = self._folder.try_lock(lock_file_name(device), json.dumps({"device": device, **holder}))
        if held is None:
            if error:
                raise LockError(error)
            return None
        return Lease(device, held.release)

    def wait(self, device: str, holder: dict, timeout: float, on_wait=None) -> Optional[Lease]:
        """Holds device, waiting up to timeout seconds in turn with every other waiter (see
        locks/device_lock.h); None when it stayed held. on_wait(holder) is told when the wait begins
        and every 10 s."""
        report = None if on_wait is None else (lambda _: on_wait(self.holder(device)))
        held, error = self._folder.wait(lock_file_name(device), json.dumps({"device": device, **holder}), timeout,
                                        report)
        if held is None:
            if error:
                raise LockError(error)
            return None
        return Lease(device, held.release)

    def holder(self, device: str) -> Optional[dict]:
        return _parse_record(self._folder.holder(lock_file_name(device)))

    def holders(self) -> Dict[str, dict]:
        found = {}
        for name in self._folder.lock_files():
            holder = _parse_record(self._folder.holder(name))
            if holder is not None:
                found[holder.get("device", name) if isinstance(holder.get("device"), str) else name] = holder
        return found

    def break_lease(self, device: str) -> bool:
        """A file lock ends only with its holder: there is nothing to break. True when it is free."""
        return self.holder(device) is None


class _RedisLease(Lease):
    """A Redis lease. It is known to be ours until confirmed_until (the moment a successful renewal was
    sent, plus the ttl: the server's own expiry is later still); past that, check() asks the server
    before saying yes, so a holder that was paused or kept from running (a long match holding the GIL)
    learns on its next operation that the lease is gone."""

    def __init__(self, locks: "RedisLocks", device: str, key: str, token: str, fence: int):
        super().__init__(device, self._give_back)
        self._locks = locks
        self._key = key
        self._token = token
        self.fence = fence
        self._mutex = threading.Lock()
        self.confirmed_until = 0.0
        self.next_renewal = 0.0

    def renew(self) -> None:
        """One renewal; marks the lease lost when the server says it is not ours any more."""
        sent = time.monotonic()
        try:
            renewed = self._locks.client.eval(RedisLocks._RENEW, 1, self._key, self._token,
                                              int(self._locks.ttl * 1000))
        except self._locks._errors as error:
            if time.monotonic() > self.confirmed_until:
                self._lose(f"its renewal could not be confirmed: {error or type(error).__name__}")
            return
        with self._mutex:
            if renewed:
                self.confirmed_until = max(self.confirmed_until, sent + self._locks.ttl)
                self.next_renewal = sent + self._locks.ttl / 3
                return
        self._lose("it ran out or was broken before it was renewed")

    def _lose(self, reason: str) -> None:
        with self._mutex:
            if self.lost is not None:
                return
        try:
            holder = self._locks.holder(self.device)
        except LockError:
            holder = None
        with self._mutex:
            if self.lost is None:
                self.lost = LeaseLost(self.device, time.time(), holder, reason)
        _RENEWER.forget(self)

    def check(self) -> None:
        if self.lost is None and time.monotonic() >= self.confirmed_until:
            self.renew()
        super().check()

    def _give_back(self) -> None:
        _RENEWER.forget(self)
        if self.lost is not None:
            return
        try:
            self._locks.client.eval(RedisLocks._RELEASE, 1, self._key, self._token)
        except self._locks._errors:
            pass  # the lease runs out by itself within its ttl


class _Renewer:
    """The one thread of a process that renews its Redis leases, each a third of its ttl after the last
    renewal, however many it holds."""

    def __init__(self):
        self._leases: List[_RedisLease] = []
        self._changed = threading.Condition()
        self._thread: Optional[threading.Thread] = None

    def add(self, lease: _RedisLease) -> None:
        with self._changed:
            self._leases.append(lease)
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._run, name="velmora-lease-renewer", daemon=True)
                self._thread.start()
            self._changed.notify()

    def forget(self, lease: _RedisLease) -> None:
        with self._changed:
            if lease in self._leases:
                self._leases.remove(lease)
                self._changed.notify()

    def _run(self) -> None:
        while True:
            with self._changed:
                while not self._leases:
                    self._changed.wait()
                due = min(lease.next_renewal for lease in self._leases)
                delay = due - time.monotonic()
                if delay > 0:
                    self._changed.wait(delay)
                    continue
                lease = min(self._leases, key=lambda held: held.next_renewal)
                # Not tried again before its next turn, whatever this renewal does.
                lease.next_renewal = time.monotonic() + lease._locks.ttl / 3
            lease.renew()


_RENEWER = _Renewer()


class RedisLocks:
    """Reservations as Redis leases, shared by every machine that reaches the server."""

    # The scripts velmora-cli runs too (locks/redis_scripts.h): taking a lease in turn with a fencing
    # token, renewing and deleting it only while it is ours, leaving the queue of waiters.
    _ACQUIRE = _velmora.REDIS_ACQUIRE
    _RENEW = _velmora.REDIS_RENEW
    _RELEASE = _velmora.REDIS_RELEASE
    _LEAVE_QUEUE = _velmora.REDIS_LEAVE_QUEUE

    def __init__(self, url: str, ttl: float = DEFAULT_TTL, timeout: float = 5.0):
        try:
            import redis  # Debian's python3-redis, needed only for this kind of lock
        except ImportError as error:
            raise LockError(f"{url}: Redis locks need the redis module (Debian's python3-redis)") from error
        self._errors = redis.exceptions.RedisError
        self.url = url
        # NOTE: a unix socket connection takes no connect timeout in Debian 12's redis module (TypeError).
        options = {"socket_timeout": timeout}
        if not url.startswith("unix://"):
            options["socket_connect_timeout"] = timeout
        try:
            self.client = redis.Redis.from_url(url, **options)
        except (ValueError, TypeError) as error:
            raise LockError(f"{url}: not a Redis URL this redis module reads ({error})") from error
        self.ttl = ttl

    def _call(self, what: str, call, *arguments):
        """A Redis call whose failure is a LockError naming the server and what was being done."""
        try:
            return call(*arguments)
        except self._errors as error:
            raise LockError(f"{self.url}: {what} failed: {error or type(error).__name__}") from error

    def try_acquire(self, device: str, holder: dict, *, token: Optional[str] = None) -> Optional[Lease]:
        """Holds device when it is free and nobody waits for it; with token, as that waiter in the queue
        (see wait())."""
        key = _PREFIX + device
        waiting = token is not None
        token = token or os.urandom(8).hex()
        record = json.dumps({"device": device, "token": token, **holder})
        sent = time.monotonic()
        try:
            fence = self.client.eval(self._ACQUIRE, 4, key, _FENCE_PREFIX + device, _QUEUE_PREFIX + device,
                                     _QUEUE_PREFIX + device + ":tickets", record, int(self.ttl * 1000),
                                     token, "wait" if waiting else "", _WAITER_PREFIX, _velmora.REDIS_WAITER_ALIVE_MS)
        except self._errors as error:
            # The lease may have been taken before the reply was lost: one of ours is given back, so the
            # device is not left held by nobody until the ttl ends.
            try:
                self.client.eval(self._RELEASE, 1, key, token)
            except self._errors:
                pass
            raise LockError(f"{self.url}: reserving {device} failed: {error or type(error).__name__}") from error
        if not fence:
            return None
        lease = _RedisLease(self, device, key, token, int(fence))
        lease.confirmed_until = sent + self.ttl
        lease.next_renewal = sent + self.ttl / 3
        _RENEWER.add(lease)
        return lease

    def wait(self, device: str, holder: dict, timeout: float, on_wait=None) -> Optional[Lease]:
        """Holds device, waiting up to timeout seconds in turn with every other waiter, on this machine
        or another; None when it stayed held. on_wait(holder) is told when the wait begins and every
        10 s."""
        token = os.urandom(8).hex()
        start = time.monotonic()
        next_report = start
        interval = 0.001
        try:
            while True:
                lease = self.try_acquire(device, holder, token=token)
                if lease is not None:
                    return lease
                now = time.monotonic()
                if now - start >= timeout:
                    return None
                if on_wait is not None and now >= next_report:
                    on_wait(self.holder(device))
                    next_report = now + 10
                # A look costs one round trip; a waiter looks less often the longer it waits, 20 ms at most.
                time.sleep(min(interval, max(0.0, timeout - (now - start))))
                interval = min(interval * 2, 0.02)
        finally:
            try:
                self.client.eval(self._LEAVE_QUEUE, 2, _QUEUE_PREFIX + device, _WAITER_PREFIX + token, token)
            except self._errors:
                pass  # its alive key runs out, and the others skip it

    def holder(self, device: str) -> Optional[dict]:
        return _parse_record(self._call(f"looking up {device}", self.client.get, _PREFIX + device))

    def holders(self) -> Dict[str, dict]:
        found = {}
        for key in sorted(self._call("listing the leases", lambda: list(self.client.scan_iter(match=_PREFIX + "*")))):
            holder = _parse_record(self._call("reading a lease", self.client.get, key))
            if holder is not None:
                name = key.decode(errors="replace")[len(_PREFIX):]
                found[holder.get("device", name) if isinstance(holder.get("device"), str) else name] = holder
        return found

    def break_lease(self, device: str) -> bool:
        self._call(f"breaking the lease of {device}", self.client.delete, _PREFIX + device)
        return True


def open_locks(url: Optional[str] = None):
    """The reservations a lock URL names (default_url() when None)."""
    url = url or default_url()
    if url.startswith("file:"):
        return FileLocks(url[len("file:"):])
    if url.startswith(("redis://", "rediss://", "unix://")):
        return RedisLocks(url)
    raise LockError(f"a lock URL is file:DIR, redis://HOST:PORT, rediss://HOST:PORT or unix://PATH, not {url!r}")


def acquire(locks, device: str, holder: dict, timeout: float, poll: float = 0.05, on_wait=None) -> Lease:
    """Holds device, waiting up to timeout seconds while someone else does; on_wait(holder) is told once
    when the wait begins. Raises LockTimeout naming the holder."""
    if isinstance(locks, (FileLocks, RedisLocks)):
        lease = locks.wait(device, holder, timeout, on_wait)
        if lease is None:
            raise LockTimeout(f"{device} is held by {describe(locks.holder(device))}; waited {timeout:g} s")
        return lease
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
    try:
        return _report(open_locks(options.url), options)
    except LockError as error:
        print(f"velmora.locks: {error}", file=sys.stderr)
        return 1


def _report(locks, options) -> int:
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
