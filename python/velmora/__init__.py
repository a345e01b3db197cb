"""Frame-aware device tests: talk to a device that speaks the velmora frame protocol.

    import velmora

    with velmora.Device("127.0.0.1") as device:
        device.send("MCU+")
        reply = device.expect(r"^OK")
        print(reply.text, device.transcript())

Built on the same C++ core as the velmora console: the same connect and address rules, the same
reassembler (resynchronising after garbage unless ``resync=False``), the same session record and
transcript format as velmora-cli.
"""

from __future__ import annotations

import contextlib
import functools
import math
import os
import re
import time
from dataclasses import dataclass, field, replace
from typing import Dict, List, NamedTuple, NoReturn, Optional, Pattern, Sequence, Tuple, Union

from . import _velmora

__all__ = [
    "Device",
    "Frame",
    "ConnectError",
    "SendError",
    "ExpectTimeout",
    "UnexpectedFrame",
    "ConnectionClosed",
    "PatternGaveUp",
    "Match",
    "Reboot",
    "Recording",
    "RecordedExchange",
    "Series",
    "SeriesPoint",
    "SeriesOutOfBounds",
    "build_frame",
    "parse_frames",
    "ParsedFrames",
    "Skipped",
    "MAX_PAYLOAD",
    "QUEUE_LIMIT",
]

__version__ = _velmora.__version__

MAX_PAYLOAD: int = _velmora.MAX_PAYLOAD
# Received frames a Device holds unread; beyond it the receiver stops reading until the test reads again.
QUEUE_LIMIT: int = _velmora.QUEUE_LIMIT


class _LinkFailure(Exception):
    """A failure the link explains: ``reason`` (a short name such as "refused", "timed-out", "reset"),
    ``errno`` (the system's error number, 0 when none) and ``waited`` (seconds waited, for a time-out)."""

    def __init__(self, message: str, failure: tuple):
        super().__init__(message)
        self.reason, self.errno, milliseconds, self.description = failure
        self.waited = milliseconds / 1000.0


class ConnectError(_LinkFailure):
    """The device could not be reached; ``reason``, ``errno``, ``waited`` and ``address`` say why and where."""

    def __init__(self, message: str, failure: tuple = ("bad-address", 0, 0, "not an address"), address: str = ""):
        super().__init__(message, failure)
        self.address = address


class SendError(_LinkFailure):
    """A frame did not go out; ``reason`` and ``errno`` say why."""


class ExpectTimeout(AssertionError):
    """No frame matched in time; the message lists the frames seen while waiting, and ``seen`` holds them."""

    def __init__(self, message: str, seen: Sequence["Frame"] = ()):
        super().__init__(message)
        self.seen: List[Frame] = list(seen)


class UnexpectedFrame(AssertionError):
    """A frame matched the pattern that must not appear."""


class ConnectionClosed(Exception):
    """The device closed the connection, or the Device was closed."""


@dataclass
class Reboot:
    """What Device.expect_reboot saw, once its block has ended: how long the device was away, in
    seconds from its hang-up to the new connection, and the tries that took."""

    away: float = 0.0
    tries: int = 0


@dataclass(frozen=True)
class Frame:
    """A frame received from the device."""

    text: str  # the payload decoded from UTF-8 up to its first zero byte
    payload: bytes
    length: int
    checksum: int
    time: float  # seconds since the epoch, when it arrived
    # Set by expect and expect_all: the match of the pattern, which of the patterns it was (0 for a
    # single one), and the frames consumed before this one while waiting for it.
    match: Optional["Match"] = field(default=None, compare=False, repr=False)
    index: Optional[int] = field(default=None, compare=False)
    before: Tuple["Frame", ...] = field(default=(), compare=False, repr=False)

    @classmethod
    def _from(cls, values: tuple) -> "Frame":
        return cls(*values)


def build_frame(payload: Union[bytes, str]) -> bytes:
    """The frame that carries payload (a str is sent as UTF-8)."""
    return _velmora.build_frame(_payload_bytes(payload))


class Skipped(NamedTuple):
    """Bytes parse_frames passed over: kind is "dropped" (a frame with a bad checksum, length counts its
    header) or "discarded" (bytes that are not a frame)."""

    kind: str
    length: int
    reason: str


class ParsedFrames(tuple):
    """What parse_frames found: unpacks as ``(frames, rest)``; ``skipped`` lists what was passed over."""

    frames: List[Frame]
    rest: bytes
    skipped: List[Skipped]

    def __new__(cls, frames: List[Frame], rest: bytes, skipped: List[Skipped]) -> "ParsedFrames":
        parsed = super().__new__(cls, (frames, rest))
        parsed.frames, parsed.rest, parsed.skipped = frames, rest, skipped
        return parsed


def parse_frames(data: bytes) -> ParsedFrames:
    """The good frames in data (any frame velmora can send, payloads up to MAX_PAYLOAD bytes), and the
    bytes of an incomplete frame left at its end; ``.skipped`` says what was not a good frame."""
    frames, rest, skipped = _velmora.parse_frames(bytes(data))
    return ParsedFrames([Frame._from(values) for values in frames], rest, [Skipped(*item) for item in skipped])


def _payload_bytes(payload: Union[bytes, str]) -> bytes:
    if isinstance(payload, str):
        return payload.encode("utf-8")
    if isinstance(payload, (bytes, bytearray, memoryview)):
        return bytes(payload)
    raise TypeError(f"payload must be str or bytes, not {type(payload).__name__}")


def _check_timeout(name: str, value: float) -> float:
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    if math.isnan(value) or value < 0:
        raise ValueError(f"{name} must be a number of seconds of 0 or more, not {value!r}")
    return float(value)


class PatternGaveUp(AssertionError):
    """A pattern reached the engine's limit on a frame (steps, depth or memory) and gave up, as it does
    in velmora-cli, command sets and the demo device; the message names the pattern, the frame and the
    limit. Rewrite the pattern so it cannot backtrack without end."""


# Inline flags for the re flags a compiled re.Pattern may carry; the engine reads the same letters.
_FLAGS = {re.IGNORECASE: "i", re.MULTILINE: "m", re.DOTALL: "s", re.VERBOSE: "x"}


class Match:
    """A match of a pattern in a frame's text, with re.Match's ways to read it: group(), groups(),
    groupdict(), start(), end(), span() and match[...]."""

    def __init__(self, pattern: "_EnginePattern", string: str, spans: Tuple[Optional[Tuple[int, int]], ...]):
        self.re = pattern
        self.string = string
        self._spans = spans

    def _index(self, group: Union[int, str]) -> int:
        index = self.re.groupindex.get(group) if isinstance(group, str) else group
        if not isinstance(index, int) or not 0 <= index < len(self._spans):
            raise IndexError("no such group")
        return index

    def span(self, group: Union[int, str] = 0) -> Tuple[int, int]:
        found = self._spans[self._index(group)]
        return found if found is not None else (-1, -1)

    def start(self, group: Union[int, str] = 0) -> int:
        return self.span(group)[0]

    def end(self, group: Union[int, str] = 0) -> int:
        return self.span(group)[1]

    def group(self, *groups: Union[int, str]):
        if len(groups) > 1:
            return tuple(self.group(each) for each in groups)
        found = self._spans[self._index(groups[0] if groups else 0)]
        return None if found is None else self.string[found[0]:found[1]]

    def __getitem__(self, group: Union[int, str]):
        return self.group(group)

    def groups(self, default=None) -> tuple:
        return tuple(default if span is None else self.string[span[0]:span[1]] for span in self._spans[1:])

    def groupdict(self, default=None) -> dict:
        return {name: self.group(index) if self._spans[index] is not None else default
                for name, index in self.re.groupindex.items()}

    def __repr__(self) -> str:
        return f"<velmora.Match span={self.span()} match={self.group()!r}>"


class _EnginePattern:
    """A pattern compiled by velmora's one engine (PCRE2 with its limits), matched against a frame's
    bytes as velmora-cli matches them, with the GIL let go while it runs."""

    def __init__(self, text: str):
        self.pattern = text
        try:
            self._compiled = _velmora.Pattern(text)
        except ValueError as error:
            raise ValueError(f"pattern {text!r} does not compile: {error}") from None
        self.groupindex = dict(self._compiled.groupindex)
        self.groups = self._compiled.groups

    def search_frame(self, text: str, payload: bytes) -> Optional[Match]:
        """The first match in the frame whose text and payload these are (the payload up to its first
        zero byte is what is matched). Raises PatternGaveUp when the engine gives up."""
        zero = payload.find(b"\0")
        subject = payload if zero < 0 else payload[:zero]
        found = self._compiled.search(subject)
        if found is None:
            return None
        if isinstance(found, str):
            raise PatternGaveUp(f"pattern {self.pattern!r} gave up on frame {text!r}: {found}")
        # The engine counts bytes; a Match counts the characters of the text.
        if subject.isascii():
            return Match(self, text, found)
        spans = tuple(None if span is None else (len(subject[:span[0]].decode("utf-8", "replace")),
                                                 len(subject[:span[1]].decode("utf-8", "replace")))
                      for span in found)
        return Match(self, subject.decode("utf-8", "replace"), spans)

    def search(self, text: str) -> Optional[Match]:
        """The first match in text, as re.search would return it."""
        return self.search_frame(text, text.encode("utf-8", "surrogatepass"))


@functools.lru_cache(maxsize=256)
def _engine_pattern(text: str) -> _EnginePattern:
    # A script waits for the same few replies again and again: each is compiled once.
    return _EnginePattern(text)


def _compile(pattern: Union[str, Pattern[str]]) -> _EnginePattern:
    if isinstance(pattern, _EnginePattern):
        return pattern
    if isinstance(pattern, re.Pattern):
        # A compiled re.Pattern is read as its text and flags: the engine is velmora's, not re's.
        if not isinstance(pattern.pattern, str):
            raise TypeError("pattern must be a str pattern, not bytes")
        flags = "".join(letter for flag, letter in _FLAGS.items() if pattern.flags & flag)
        return _engine_pattern((f"(?{flags})" if flags else "") + pattern.pattern)
    if not isinstance(pattern, str):
        raise TypeError(f"pattern must be str or re.Pattern, not {type(pattern).__name__}")
    return _engine_pattern(pattern)


def _patterns(pattern) -> List[_EnginePattern]:
    if isinstance(pattern, (list, tuple)):
        if not pattern:
            raise ValueError("expect needs at least one pattern")
        return [_compile(each) for each in pattern]
    return [_compile(pattern)]


@functools.lru_cache(maxsize=256)
def _exact_pattern(text: str) -> _EnginePattern:
    # \z: the very end (PCRE2's \Z would also take a newline before it).
    return _EnginePattern(r"\A" + re.escape(text) + r"\z")


def _seen(frames: List[Frame]) -> str:
    if not frames:
        return "no frames"
    return f"{len(frames)} frame(s): " + ", ".join(repr(frame.text) for frame in frames)


@dataclass(frozen=True)
class RecordedExchange:
    """One command of a recording and the answer the device gave it: ``frames`` (payloads), ``bad`` (which
    of them failed their checksum), ``reply_ms`` (None for an answer without frames) and ``end`` ("close",
    "reset" or "" when the device kept the connection open)."""

    connection: int
    command: bytes
    sent: float  # seconds since the epoch
    reply_ms: Optional[float]
    frames: Tuple[bytes, ...]
    bad: Tuple[bool, ...]
    end: str

    @property
    def text(self) -> str:
        return self.command.split(b"\0", 1)[0].decode("utf-8", "replace")


class SeriesPoint(NamedTuple):
    """One value a frame gave: its series, when the frame arrived (``time`` in seconds and ``epoch_us``
    in microseconds since the epoch), the value, the connection (from 1) and the frame's event number in
    the session record (``frame``)."""

    series: str
    time: float
    value: float
    connection: int
    frame: int
    epoch_us: int


class SeriesOutOfBounds(AssertionError):
    """Raised by Series.assert_within: ``points`` are those outside the bounds."""

    def __init__(self, message: str, points: Sequence[SeriesPoint] = ()):
        super().__init__(message)
        self.points = list(points)


class Series:
    """The values read out of a Device's frames, from Device.series(): each named group of its patterns
    is a series, and every reply's reply time is the series ``reply_ms``. Points are gathered as the
    frames arrive, whether or not the test reads them, from every good received frame (one that failed
    its checksum gives none); numbers read as velmora-cli --series reads them, in every locale. At most
    ``limit`` points are kept: then the oldest go first and ``dropped`` counts them."""

    def __init__(self, connection, number: int):
        self._connection = connection
        self._number = number

    def _read(self):
        return self._connection.series_points(self._number)

    @property
    def names(self) -> List[str]:
        """The series it gives: the patterns' groups in order, then reply_ms."""
        return list(self._read()[0])

    @property
    def dropped(self) -> int:
        """Points let go to keep within the limit."""
        return self._read()[2]

    def points(self, name: Optional[str] = None) -> List[SeriesPoint]:
        """Every point kept, in the order the frames arrived; only those of series ``name`` when given."""
        names, points, _ = self._read()
        if name is not None and name not in names:
            raise KeyError(f"no series {name!r} (the series here: {', '.join(names)})")
        return [SeriesPoint(series, epoch / 1e6, value, connection, frame, epoch)
                for series, epoch, value, connection, frame in points if name is None or series == name]

    def values(self, name: str) -> List[Tuple[float, float]]:
        """The (time, value) pairs of series ``name``: time in seconds since the epoch, as time.time()."""
        return [(point.time, point.value) for point in self.points(name)]

    def to_csv(self, path) -> None:
        """Writes the points as velmora-cli --series-csv does: time,epoch_us,series,value,connection,frame.
        Raises OSError when the file cannot be written whole."""
        self._connection.series_csv(self._number, os.fspath(path))

    def assert_within(self, name: str, minimum: Optional[float] = None, maximum: Optional[float] = None,
                      at_least: int = 1) -> List[SeriesPoint]:
        """Asserts that series ``name`` has at least ``at_least`` points and every one lies within
        [minimum, maximum] (either may be None); returns its points. SeriesOutOfBounds names the points
        outside, with their frames and times."""
        __tracebackhide__ = True
        points = self.points(name)
        if len(points) < at_least:
            raise SeriesOutOfBounds(f"series {name}: {len(points)} point(s), at least {at_least} expected")
        outside = [point for point in points
                   if (minimum is not None and point.value < minimum) or (maximum is not None and point.value > maximum)]
        if outside:
            bounds = f"[{'-inf' if minimum is None else minimum}, {'inf' if maximum is None else maximum}]"
            shown = ", ".join(f"{point.value:g} (frame {point.frame} at {_clock(point.epoch_us)})"
                              for point in outside[:5])
            more = f" and {len(outside) - 5} more" if len(outside) > 5 else ""
            raise SeriesOutOfBounds(f"series {name}: {len(outside)} of {len(points)} point(s) outside {bounds}: "
                                    f"{shown}{more}", outside)
        return points

    def __len__(self) -> int:
        return len(self._read()[1])

    def __repr__(self) -> str:
        names, points, dropped = self._read()
        return (f"velmora.Series({', '.join(names)}: {len(points)} points"
                + (f", {dropped} older let go" if dropped else "") + ")")


def _clock(epoch_us: int) -> str:
    """The time of day a point's frame arrived, as the transcript and the CSV write it."""
    return _velmora.format_clock(epoch_us)


class Recording:
    """A recorded conversation as the golden one: a capture (pcap or pcapng, velmora's own, tcpdump's or
    tshark's) or velmora's JSON lines, read as velmora-cli --against reads it. ``device`` names which
    device's conversations when the recording holds several. Raises ValueError saying what the file holds
    when it is no recording, holds no frame of the protocol, or no command."""

    def __init__(self, path, device: Optional[str] = None):
        self.path = os.fspath(path)
        self._golden = _velmora.read_recording(self.path, device or "")
        self.device: str = self._golden.device
        self.connections: int = self._golden.connections
        self.exchanges: List[RecordedExchange] = [
            RecordedExchange(connection, command, sent / 1e6, None if reply < 0 else reply / 1000.0,
                             tuple(payload for payload, _ in frames), tuple(bad for _, bad in frames), end)
            for connection, command, sent, reply, frames, end in self._golden.exchanges()]
        # What was passed over reading it, each with why and how often.
        self.skipped: Dict[str, int] = dict(self._golden.skipped())

    def __len__(self) -> int:
        return len(self.exchanges)

    def __repr__(self) -> str:
        return f"Recording({self.path!r}: {len(self)} exchanges with {self.device})"


class Device:
    """A connection to one device, made on creation.

    ``address`` is an IPv4 or IPv6 address or a host name, perhaps with its own port
    (``"127.0.0.1:9000"``, ``"[::1]:9000"``, which wins over ``port``); each address a name resolves
    to is tried in turn within the connect limit. ``connect_timeout`` is in seconds (``math.inf``
    waits as long as it takes; Ctrl+C ends any wait). Frames the device sends are queued as they
    arrive, without the console's display pause, up to QUEUE_LIMIT unread frames: then the receiver
    stops reading until the test reads again, so the device waits and nothing is lost. After bytes that
    are not a frame the receiver looks for the next frame (``resync=False`` keeps the console's stricter
    rule); either way the transcript shows what was dropped. The record behind ``transcript()`` keeps
    the newest 10,000 events. A device that stops answering (powered off, cable pulled) is given up on
    after ``keepalive`` seconds of silence (TCP keep-alive, whole seconds, 4 at least; 0 turns it off):
    the next wait raises ConnectionClosed saying "the device stopped answering (keep-alive)".

    With ``reconnect=True`` the Device stays connected: after a hang-up, a reset or a device that
    stopped answering it connects again (tries 100 ms apart for the first 3 s, then each wait doubling
    up to 2 s; ``reconnect_wait=(first, longest)`` in seconds changes both), and waits go on across
    the gap. A send made during a gap is not sent (SendError says
    the device is away) and is recorded as failed, or with ``hold_sends=True`` waits for the new
    connection (up to ``connect_timeout``) and goes out on it; ``wait_connected()`` waits for the
    connection.
    """

    def __init__(self, address: str, port: int = 8899, connect_timeout: float = 15.0, *, resync: bool = True,
                 lease=None, keepalive: float = 4.0, reconnect: bool = False, hold_sends: bool = False,
                 reconnect_wait: Tuple[float, float] = (0.1, 2.0)):
        if not isinstance(address, str):
            raise TypeError(f"address must be str, not {type(address).__name__}")
        if not isinstance(port, int) or isinstance(port, bool) or not 1 <= port <= 65535:
            raise ValueError(f"port must be 1 to 65535, not {port!r}")
        timeout = _check_timeout("connect_timeout", connect_timeout)
        silence = _check_timeout("keepalive", keepalive)
        if 0 < silence < 4 or silence > 86400:
            raise ValueError(f"keepalive must be 0 (off) or 4 to 86400 seconds, not {keepalive!r}")
        first, longest = (_check_timeout("reconnect_wait", float(wait)) for wait in reconnect_wait)
        if not 0.001 <= first <= longest <= 60:
            raise ValueError(f"reconnect_wait must be (first, longest) seconds, 0.001 <= first <= longest <= 60, "
                             f"not {reconnect_wait!r}")
        self._connection = _velmora.Connection(port, bool(resync), silence, bool(reconnect), first, longest)
        try:
            failure = self._connection.connect(address, timeout)
        except ValueError as error:
            raise ConnectError(str(error), address=address) from None
        if failure is not None:
            raise ConnectError(f"cannot connect to {self._connection.target()}: {failure[3]}", failure, address)
        self.address = address
        self.port = self._connection.port()
        self._reconnect = bool(reconnect)
        self._hold = bool(hold_sends)
        self._connect_timeout = timeout
        # The reservation this Device works under (velmora.locks): once it is lost, every send and
        # every wait raises velmora.locks.LeaseLost instead of talking to a device another run may hold.
        self.lease = lease

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"velmora.Device({self._connection.target()!r})"

    def close(self) -> None:
        """Ends the connection; calling it again does nothing."""
        self._connection.close()

    @property
    def state(self) -> str:
        """How the connection stands: "connected", "reconnecting", "gave-up" or "closed"."""
        return self._connection.state()

    def wait_connected(self, timeout: float = 15.0) -> bool:
        """Waits up to timeout seconds for the connection to be up (after a gap); False when it is not."""
        return self._connection.wait_connected(_check_timeout("timeout", timeout))

    @contextlib.contextmanager
    def expect_reboot(self, timeout: float = 60.0):
        """A block that makes the device restart (``device.send("reboot")``): after it, waits for the
        device to hang up, connects again as soon as its port is back, and returns with the frame
        reader in step with the new connection. The Reboot yielded says how long the device was away
        (``away``, seconds, from its hang-up to the new connection) and after how many ``tries``.
        Raises ExpectTimeout naming what it waited for when the device does not go, or does not come
        back, within timeout seconds (counted from the end of the block); a lost lease ends the wait."""
        __tracebackhide__ = True
        limit = _check_timeout("timeout", timeout)
        before = self._connection.reconnects()
        self._connection.set_reconnect(True)
        reboot = Reboot()
        try:
            yield reboot
            deadline = time.monotonic() + limit
            seen: List[Frame] = []
            # Gone, then back: frames that arrive before the hang-up are kept for the test to read.
            while self._connection.reconnects() == before:
                if self.lease is not None:
                    self.lease.check()
                left = deadline - time.monotonic()
                if self._connection.state() in ("gave-up", "closed"):
                    self._raise_closed(seen)
                if left <= 0:
                    what = ("the device to hang up" if self._connection.state() == "connected"
                            else "the device to come back")
                    raise ExpectTimeout(f"no reboot within {limit:g} s: waited for {what}", seen)
                self._connection.wait_connected(min(left, 0.1))
            reboot.away, reboot.tries = self._connection.last_gap()
        finally:
            self._connection.set_reconnect(self._reconnect)

    def _raise_closed(self, seen: List[Frame]) -> None:
        __tracebackhide__ = True  # pytest shows the test's own line and velmora's message, not velmora's code
        if self._connection.closed_by_user():
            who = "the Device was closed"
        else:
            ending = self._connection.ending()
            who = {"reset": "the device reset the connection", "closed": "the device closed the connection",
                   "": "the device closed the connection"}.get(ending, f"the connection ended: {ending}")
        raise ConnectionClosed(f"{who}; seen while waiting: {_seen(seen)}")

    def _hold_for_connection(self) -> None:
        # Held, not sent into the gap: the send goes out on the next connection, once there is one.
        if self._connection.state() == "reconnecting":
            self._connection.wait_connected(self._connect_timeout)

    def _failed(self, outcome: tuple, what: str) -> NoReturn:
        __tracebackhide__ = True
        _, failure, gone = outcome
        if not gone and failure[0] == "not-connected" and self._connection.state() == "reconnecting":
            raise SendError(f"{what} did not go out to {self._connection.target()}: the device is away "
                            "(reconnecting); it was not sent", failure)
        if gone and failure[0] in ("not-connected", "closed", "reset"):
            self._raise_closed([])
        raise SendError(f"{what} did not go out to {self._connection.target()}: {failure[3]}", failure)

    def send(self, payload: Union[str, bytes]) -> int:
        """Sends payload as one frame; returns the bytes written (payload + 20)."""
        __tracebackhide__ = True
        if self.lease is not None:
            self.lease.check()
        data = payload.encode("utf-8") if type(payload) is str else _payload_bytes(payload)
        if len(data) > MAX_PAYLOAD:
            raise ValueError(f"payload of {len(data)} bytes; a frame carries at most {MAX_PAYLOAD}")
        if self._hold:
            self._hold_for_connection()
        outcome = self._connection.send(data)
        # The bytes written; a failure is a tuple, and only then is its message put together.
        if type(outcome) is int:
            return outcome
        self._failed(outcome, f"frame of {len(data)} payload bytes")

    def send_raw(self, data: bytes) -> int:
        """Sends exactly these bytes, unframed (a bad checksum, a split header, garbage)."""
        __tracebackhide__ = True
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"data must be bytes, not {type(data).__name__}")
        if self.lease is not None:
            self.lease.check()
        if self._hold:
            self._hold_for_connection()
        outcome = self._connection.send_raw(bytes(data))
        if type(outcome) is int:
            return outcome
        self._failed(outcome, f"{len(data)} raw bytes")

    def _next(self, timeout: float, seen: List[Frame]) -> Optional[Frame]:
        __tracebackhide__ = True
        values = self._next_values(timeout, seen)
        return None if values is None else Frame._from(values)

    def _next_values(self, timeout: float, seen: List[Frame]) -> Optional[tuple]:
        """The next frame's fields, before they become a Frame (once, with its match, when it matches)."""
        __tracebackhide__ = True
        if self.lease is not None:
            self.lease.check()
        values = self._connection.next(timeout)
        if type(values) is str:
            self._raise_closed(seen)
        return values

    def expect(
        self,
        pattern: Union[str, Pattern[str], Sequence[Union[str, Pattern[str]]]],
        timeout: float = 5.0,
        not_matching: Union[str, Pattern[str], None] = None,
    ) -> Frame:
        """Waits for the next frame whose text matches pattern (searched for anywhere, as re.search does,
        with velmora's one engine: PCRE2 with the dialect and limits velmora-cli has), or any of a list of
        patterns. The frame returned carries ``match`` (a Match, read as an re.Match is), ``index`` (which pattern of the list, the
        first that matches; 0 for a single pattern) and ``before`` (the frames consumed while waiting).
        Raises ExpectTimeout, UnexpectedFrame when a frame matches not_matching first, PatternGaveUp when
        a pattern reaches the engine's limit on a frame, or ValueError for a pattern that does not
        compile (with the engine's reason)."""
        __tracebackhide__ = True
        wanted = _patterns(pattern)
        unwanted = _compile(not_matching) if not_matching is not None else None
        limit = _check_timeout("timeout", timeout)
        deadline = time.monotonic() + limit
        seen: List[Frame] = []
        while True:
            values = self._next_values(max(0.0, deadline - time.monotonic()), seen)
            if values is None:
                names = " or ".join(repr(each.pattern) for each in wanted)
                raise ExpectTimeout(f"no frame matching {names} within {limit:g} s; seen while waiting: {_seen(seen)}", seen)
            text, payload = values[0], values[1]
            if unwanted is not None and unwanted.search_frame(text, payload):
                seen.append(Frame._from(values))
                raise UnexpectedFrame(f"frame {text!r} matches {unwanted.pattern!r}; seen: {_seen(seen)}")
            for index, candidate in enumerate(wanted):
                match = candidate.search_frame(text, payload)
                if match:
                    return Frame(*values, match, index, tuple(seen))
            seen.append(Frame._from(values))

    def expect_all(
        self, patterns: Union[str, Pattern[str], Sequence[Union[str, Pattern[str]]]], timeout: float = 5.0
    ) -> List[Frame]:
        """Waits until each pattern has matched a frame of its own, in any order, within timeout in all.
        Returns the frames in the order of the patterns, each with ``match``, ``index`` and ``before``
        (the frames consumed since the previous match). A frame counts for the first pattern still
        waiting that it matches. Raises ExpectTimeout naming the patterns still waiting."""
        __tracebackhide__ = True
        # One pattern is a list of one, not a string of patterns one character long.
        if isinstance(patterns, (str, re.Pattern)):
            patterns = [patterns]
        wanted = _patterns(list(patterns))
        limit = _check_timeout("timeout", timeout)
        deadline = time.monotonic() + limit
        found: List[Optional[Frame]] = [None] * len(wanted)
        seen: List[Frame] = []
        skipped: List[Frame] = []
        while any(frame is None for frame in found):
            frame = self._next(max(0.0, deadline - time.monotonic()), seen)
            if frame is None:
                waiting = ", ".join(repr(wanted[i].pattern) for i, got in enumerate(found) if got is None)
                raise ExpectTimeout(f"no frame matching {waiting} within {limit:g} s; seen while waiting: {_seen(seen)}", seen)
            seen.append(frame)
            for index, candidate in enumerate(wanted):
                match = candidate.search_frame(frame.text, frame.payload) if found[index] is None else None
                if match:
                    found[index] = replace(frame, match=match, index=index, before=tuple(skipped))
                    skipped = []
                    break
            else:
                skipped.append(frame)
        return [frame for frame in found if frame is not None]

    def expect_exact(self, text: str, timeout: float = 5.0) -> Frame:
        """Waits for the next frame whose whole text is text."""
        __tracebackhide__ = True
        return self.expect(_exact_pattern(text), timeout)

    def frames(self, timeout: float = 0.0) -> List[Frame]:
        """The received frames queued when it is called (at most QUEUE_LIMIT), after waiting up to timeout
        for at least one."""
        limit = _check_timeout("timeout", timeout)
        seen: List[Frame] = []
        first = self._next(limit, seen)
        if first is None:
            return []
        seen.append(first)
        # What is queued now, and no more: against a device that keeps sending, taking until the queue
        # is empty could go on for ever and hold every frame. What is queued is returned even when the
        # connection has gone since; the next call raises.
        for _ in range(min(self._connection.queued(), QUEUE_LIMIT - 1)):
            values = self._connection.next(0.0)
            if not isinstance(values, tuple):
                break
            seen.append(Frame._from(values))
        return seen

    def replay(self, recording: "Recording", tolerance: Optional[Tuple[float, float]] = (2.0, 10.0),
               pace: str = "recorded", timeout: float = 0.0) -> List[str]:
        """Sends the recording's commands again, in order and at their recorded pace (``pace="fast"``: each
        as soon as the last answer is in), and compares every answer with the recorded one: the payload's
        bytes, the checksum's verdict, the frame count, how the connection ended, and the reply time within
        ``tolerance`` (milliseconds, percent: the larger of the two; None compares no times). Returns the
        differences, a sentence each, as velmora-cli --against words them (empty when all match). A later
        connection of the recording is played on a new connection. ``timeout`` (seconds, 0 for none)
        bounds the whole replay. Raises SendError when a command did not go out."""
        __tracebackhide__ = True
        if not isinstance(recording, Recording):
            raise TypeError(f"recording must be a velmora.Recording, not {type(recording).__name__}")
        if pace not in ("recorded", "fast"):
            raise ValueError(f"pace is 'recorded' or 'fast', not {pace!r}")
        if tolerance is not None:
            tolerance = (float(tolerance[0]), float(tolerance[1]))
            if min(tolerance) < 0:
                raise ValueError("tolerance is (milliseconds, percent), neither below 0")
        if self.lease is not None:
            self.lease.check()
        matched, differed, differences, result, message = self._connection.replay(
            recording._golden, pace == "recorded", tolerance, _check_timeout("timeout", timeout))
        if result == "send-failed":
            raise SendError(message, ("send-failed", 0, 0, message))
        if result == "connect-failed":
            raise ConnectError(message)
        return list(differences)

    def series(self, *patterns: str, limit: int = 100_000) -> Series:
        """Starts gathering values read out of the frames the device sends from now on: each named group
        of a pattern is a series (``device.series(r"temp=(?P<temp>-?\\d+(\\.\\d+)?)C")`` gives ``temp``),
        and reply times are the series ``reply_ms`` (with no pattern, the only one). Raises ValueError for
        a pattern that does not compile or names no group."""
        if not isinstance(limit, int) or isinstance(limit, bool) or not 1 <= limit <= 10_000_000:
            raise ValueError(f"limit must be 1 to 10,000,000 points, not {limit!r}")
        for pattern in patterns:
            if not isinstance(pattern, str):
                raise TypeError(f"a series pattern is a str, not {type(pattern).__name__}")
        return Series(self._connection, self._connection.add_series(list(patterns), limit))

    @property
    def events(self) -> List[dict]:
        """The session record of this connection: one dict per event (time, sequence: its number in the
        record, direction, line, summary, json)."""
        return self._connection.events()

    def transcript(self) -> str:
        """The session record as velmora-cli writes it, one line per event, after a line with the date."""
        return self._connection.transcript()

    def save_pcap(self, path) -> None:
        """Writes the session record as a packet capture (pcap), as velmora-cli --pcap and the console's
        traffic window do: each connection its own TCP stream, every byte that crossed the wire. Raises
        OSError when the file cannot be written whole."""
        self._connection.save_pcap(os.fspath(path))
