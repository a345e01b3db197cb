"""Staying connected through a device's restart: velmora-cli --reconnect against the demo device's
{restart}, timed against the moment the device listens again, with both connections in the record
and the capture."""

import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time

import pytest

import velmora
from conftest import _free_port, cli_program


class RestartingDevice:
    """velmora-device on a loopback address of its own; every line it says is kept with its arrival time."""

    def __init__(self, script: str, folder, arguments=()):
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / "replies.txt"
        path.write_text(script, encoding="utf-8")
        # A script, or other arguments in its place (a relay's).
        given = list(arguments) if arguments else ["--script", str(path)]
        self.lines = []
        self._changed = threading.Condition()
        for _ in range(20):
            self.address = f"127.{random.randint(100, 199)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
            self.process = subprocess.Popen([os.environ["VELMORA_DEVICE"], "--address", self.address, *given],
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            first = self.process.stdout.readline()
            if "listening on" in first:
                break
            self.process.wait()
            assert "in use" in first, f"velmora-device did not start: {first}"
        else:
            pytest.fail("velmora-device did not start on a free loopback address")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._changed:
                self.lines.append((time.time(), line.rstrip("\n")))
                self._changed.notify_all()

    def when(self, text: str, timeout: float = 10.0) -> float:
        """The wall time the device said a line containing text."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for stamp, line in self.lines:
                    if text in line:
                        return stamp
                left = deadline - time.monotonic()
                assert left > 0, f"the device never said {text!r}: {self.lines}"
                self._changed.wait(left)

    def close(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture
def start_device(tmp_path):
    """Starts a RestartingDevice with a script; each one started is ended with the test."""
    started = []

    def start(script: str, arguments=()) -> RestartingDevice:
        started.append(RestartingDevice(script, tmp_path / str(len(started)), arguments))
        return started[-1]

    yield start
    for device in started:
        device.close()


@pytest.fixture
def restarting(start_device):
    return start_device("reboot => rebooting{restart 1}\n")


# A loaded machine may hold one run up (the tries are 100 ms apart, the goal 150 ms): a second run
# decides, and a reconnect that is slow by design is slow in both.
ATTEMPTS = 2


def test_velmora_cli_reconnects_within_150_ms_of_the_port_reopening(start_device, tmp_path):
    steps = tmp_path / "reboot.set"
    # The pause lets the device go; the send after it waits for the connection to be back.
    steps.write_text("send: reboot\nwait: ^rebooting\npause: 300\nsend: ping\nwait: ^ping$\n")
    lates = []
    for attempt in range(ATTEMPTS):
        restarting = start_device("reboot => rebooting{restart 1}\n")
        capture = tmp_path / f"restart-{attempt}.pcap"
        run = subprocess.run([cli_program(), "--reconnect", "--wait", "0.5", "--timeout", "20", "-f", "jsonl",
                              "--pcap", str(capture), "--set", str(steps), restarting.address],
                             capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stderr
        events = [json.loads(line) for line in run.stdout.splitlines()]
        connected = [event for event in events if event["kind"] == "connected"]
        assert len(connected) == 2, run.stdout
        # Both clocks are the machine's wall clock.
        lates.append(connected[1]["epoch_us"] / 1e6 - restarting.when("listening again"))
        if lates[-1] < 0.150:
            break
    assert -0.01 <= lates[-1] < 0.150, f"reconnected {[round(late * 1000, 1) for late in lates]} ms after the port reopened"
    notes = [event["summary"] for event in events if event["kind"] == "note"]
    assert notes[0] == "reconnecting", notes
    assert any(note.startswith("reconnected after 1.") and note.endswith(" tries)") for note in notes), notes
    # The command after the gap went out on the new connection, and its echo came back there.
    kinds = [(event["kind"], event.get("text")) for event in events]
    assert kinds.index(("sent", "ping")) > events.index(connected[1])
    assert ("received", "ping") in kinds
    if shutil.which("tshark") is not None:
        streams = subprocess.run(["tshark", "-r", str(capture), "-T", "fields", "-e", "tcp.stream"],
                                 capture_output=True, text=True, check=True).stdout.split()
        # The two connections, each its own TCP stream.
        assert len(set(streams)) == 2, streams
        # Nothing Wireshark's own dissectors find fault with (lengths, sequence numbers, checksums).
        warnings = subprocess.run(["tshark", "-r", str(capture), "-Y", "_ws.expert.severity >= 0x600000", "-T",
                                   "fields", "-e", "frame.number", "-e", "_ws.expert.message"],
                                  capture_output=True, text=True, check=True).stdout
        assert warnings == "", warnings


def test_a_python_device_stays_connected_through_a_restart(start_device):
    lates = []
    for _ in range(ATTEMPTS):
        restarting = start_device("reboot => rebooting{restart 1}\n")
        with velmora.Device(restarting.address, reconnect=True) as device:
            device.send("reboot")
            assert device.expect_exact("rebooting").text == "rebooting"
            # Sent while the device is away: not sent, and said so.
            deadline = time.monotonic() + 5
            while device.state != "reconnecting" and time.monotonic() < deadline:
                time.sleep(0.01)
            assert device.state == "reconnecting"
            with pytest.raises(velmora.SendError, match=r"the device is away \(reconnecting\); it was not sent"):
                device.send("lost")
            assert device.wait_connected(10)
            connected = [event for event in device.events if event["summary"].startswith("connected to ")]
            assert len(connected) == 2
            device.send("ping")
            assert device.expect_exact("ping", timeout=2).text == "ping"
            transcript = device.transcript()
            assert "! reconnecting" in transcript and "! reconnected after 1." in transcript, transcript
            lates.append(connected[1]["time"] - restarting.when("listening again"))
        if lates[-1] < 0.150:
            break
    assert lates[-1] < 0.150, f"reconnected {[round(late * 1000, 1) for late in lates]} ms after the port reopened"


def test_a_held_send_goes_out_on_the_next_connection(start_device):
    restarting = start_device("reboot => rebooting{restart 300ms}\n")
    with velmora.Device(restarting.address, reconnect=True, hold_sends=True) as device:
        device.send("reboot")
        device.expect_exact("rebooting")
        deadline = time.monotonic() + 5
        while device.state != "reconnecting" and time.monotonic() < deadline:
            time.sleep(0.01)
        assert device.state == "reconnecting"
        assert device.send("held") == 24
        assert device.expect_exact("held", timeout=2).text == "held"
        lines = [event["summary"] for event in device.events]
        # Sent once, after the second connection, and never recorded as failed.
        assert lines.index('4 "held"') > [i for i, line in enumerate(lines) if line.startswith("connected to")][1]
        assert not any(line.startswith("sending failed") for line in lines), lines


def test_expect_reboot_reports_the_time_away(start_device):
    with velmora.Device(start_device("reboot => {restart 2}\n").address) as device:
        with device.expect_reboot(timeout=10) as reboot:
            device.send("reboot")
        assert 2.0 <= reboot.away < 2.3, reboot
        assert reboot.tries >= 10
        device.send("ping")
        assert device.expect_exact("ping", timeout=2).text == "ping"
        assert device.state == "connected"


def test_expect_reboot_names_what_it_waited_for(start_device):
    with velmora.Device(start_device("reboot => {restart 30}\nquiet => ok\n").address) as device:
        started = time.monotonic()
        with pytest.raises(velmora.ExpectTimeout, match=r"no reboot within 0.5 s: waited for the device to hang up"):
            with device.expect_reboot(timeout=0.5):
                device.send("quiet")
        assert time.monotonic() - started < 1.5
        with pytest.raises(velmora.ExpectTimeout, match=r"no reboot within 1 s: waited for the device to come back"):
            with device.expect_reboot(timeout=1):
                device.send("reboot")


PLUGIN_SUITE = """
import time


def test_rides_through_a_restart(velmora_device):
    velmora_device.send("reboot")
    velmora_device.expect_exact("rebooting")
    # The plugin's Device stays connected: the next command goes to the device once it is back.
    while velmora_device.state == "connected":
        time.sleep(0.01)
    assert velmora_device.wait_connected(10)
    velmora_device.send("ping")
    assert velmora_device.expect_exact("ping").text == "ping"
"""


def test_the_plugin_keeps_its_devices_connected_when_asked(restarting, tmp_path):
    (tmp_path / "test_inner.py").write_text(PLUGIN_SUITE)
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "velmora.pytest_plugin", "-q",
                          str(tmp_path / "test_inner.py"), "--velmora-address", restarting.address,
                          "--velmora-reconnect", "--velmora-lock", f"file:{tmp_path / 'locks'}"],
                         capture_output=True, text=True, timeout=50, cwd=tmp_path)
    assert "1 passed" in run.stdout, run.stdout + run.stderr


def test_velmora_cli_gives_up_after_its_tries():
    port = _free_port("127.0.0.1")  # nothing listens there
    started = time.monotonic()
    run = subprocess.run([cli_program(), "--reconnect=3", "-f", "jsonl", f"127.0.0.1:{port}", "hello"],
                         capture_output=True, text=True, timeout=30)
    took = time.monotonic() - started
    assert run.returncode == 3, run.stderr
    assert run.stderr == (f"velmora-cli: cannot connect to 127.0.0.1:{port}: gave up reconnecting: "
                          "connection refused (errno 111)\n")
    events = [json.loads(line) for line in run.stdout.splitlines()]
    # The first attempt and three more, 100 ms apart; the command never went out.
    assert [event["kind"] for event in events].count("connect-failed") == 4
    assert [event["summary"] for event in events if event["kind"] == "note"] == [
        "reconnecting (at most 3 tries)", events[-1]["summary"]]
    assert events[-1]["summary"].startswith("gave up reconnecting after 3 tries in 0.3")
    assert not any(event["kind"] == "sent" for event in events)
    assert 0.29 < took < 2


def test_velmora_cli_ends_a_connection_whose_device_misses_its_heartbeat(start_device):
    # The device answers the heartbeat until told to hang: then its TCP stack still answers, but it does not.
    device = start_device("PING => PONG\nhang => {stall 5s}\n")
    started = time.monotonic()
    run = subprocess.run([cli_program(), "--heartbeat", "every=300 timeout=200: PING => ^PONG", "--wait", "1",
                          "-f", "jsonl", device.address, "hang"], capture_output=True, text=True, timeout=30)
    assert run.returncode == 7, run.stdout + run.stderr
    assert run.stderr == ("velmora-cli: the device missed its heartbeat (no frame matching '^PONG' within 200 ms)\n")
    events = [json.loads(line) for line in run.stdout.splitlines()]
    summaries = [event["summary"] for event in events]
    assert 'heartbeat missed: no frame matching \'^PONG\' within 200 ms of "PING"' in summaries, summaries
    ended = [event for event in events if event["kind"] == "device-closed"]
    assert ended and ended[0]["error"] == "heartbeat-missed", ended
    assert ended[0]["reason"] == "the device missed its heartbeat"
    # Noticed at the first beat after the hang: 300 ms, and 200 ms of waiting for the reply.
    assert time.monotonic() - started < 3
    # The command went first, then only beats.
    sent = [event["text"] for event in events if event["kind"] == "sent"]
    assert sent[0] == "hang" and set(sent[1:]) == {"PING"}, sent


def test_the_reconnect_waits_are_the_users_to_set():
    port = _free_port("127.0.0.1")  # nothing listens: every try is refused
    run = subprocess.run([cli_program(), "--reconnect=4", "--reconnect-wait", "150:600", "-f", "jsonl",
                          f"127.0.0.1:{port}", "x"], capture_output=True, text=True, timeout=30)
    assert run.returncode == 3, run.stderr
    attempts = [json.loads(line)["epoch_us"] for line in run.stdout.splitlines()
                if json.loads(line)["kind"] == "connect-attempt"]
    gaps = [(later - earlier) / 1000 for earlier, later in zip(attempts, attempts[1:])]
    # The first attempt, then four tries 150 ms apart (all within the quick period).
    assert len(gaps) == 4 and all(145 <= gap < 250 for gap in gaps), gaps
    with pytest.raises(ValueError, match="reconnect_wait"):
        velmora.Device("127.0.0.1", port, reconnect=True, reconnect_wait=(3.0, 1.0))


def test_a_relay_records_what_each_side_sent_as_velmora_cli_records_it(start_device, tmp_path):
    device = start_device("go => {garbage 5}OK{then}{bad-checksum}X{then}{split 3 5}pieces\nbye => bye{close}\n")
    recording = tmp_path / "relayed.jsonl"
    capture = tmp_path / "relayed.pcap"
    for path in (recording, capture):
        relay = start_device("", ["--relay", f"{device.address}:8899", "--record", str(path), "--connections", "1"])
        # Garbage, then two good frames, from velmora-cli as raw bytes: the relay must cut them up as the
        # device does.
        frames = [bytes.fromhex("AABB1896"), velmora.build_frame("go"), velmora.build_frame("bye")]
        run = subprocess.run([cli_program(), "--raw", "-f", "jsonl", "-x", relay.address,
                              *(frame.hex(" ") for frame in frames)],
                             capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stderr
        assert relay.process.wait(timeout=10) == 0, relay.lines
    # What velmora-cli sent and received, and what the relay recorded passing between the two.
    def flow(lines, sent_as_raw):
        events = [json.loads(line) for line in lines]
        out = []
        for event in events:
            if event["kind"] in ("received", "dropped", "discarded"):
                out.append((event["kind"], (event.get("hex") or event.get("bytes_hex") or "").replace(" ", "").lower()))
            elif event["kind"] in ("sent", "raw-sent"):
                out.append(("client", (event.get("hex") or event.get("bytes_hex") or "").replace(" ", "").lower()))
        return out
    cli_flow = flow(run.stdout.splitlines(), True)
    relay_flow = flow(recording.read_text().splitlines(), False)
    # The CLI sent raw bytes; the relay saw them as the device reads them: the same bytes, cut up.
    def joined(flows, kind):
        return "".join(data.replace(" ", "").lower() for k, data in flows if k == kind and data)
    assert joined(relay_flow, "client") == joined(cli_flow, "client")
    assert [item for item in relay_flow if item[0] != "client"] == [item for item in cli_flow if item[0] != "client"]
    ended = [json.loads(line) for line in recording.read_text().splitlines()][-1]
    assert ended["kind"] == "device-closed" and ended["reason"] == "connection closed by the device", ended
    if shutil.which("tshark") is not None:
        payloads = subprocess.run(["tshark", "-r", str(capture), "-T", "fields", "-e", "tcp.payload"],
                                  capture_output=True, text=True, check=True).stdout.split()
        assert "".join(payloads).upper().replace(":", "") != ""
        warnings = subprocess.run(["tshark", "-r", str(capture), "-Y", "_ws.expert.severity >= 0x600000", "-T",
                                   "fields", "-e", "frame.number", "-e", "_ws.expert.message"],
                                  capture_output=True, text=True, check=True).stdout
        assert warnings == "", warnings
