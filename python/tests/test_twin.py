"""A device twin on loopback: the demo device recorded through the relay (and by dumpcap on the loopback
interface), a script learned from each recording, and the learned device answering the same commands
with the same bytes."""

import ctypes
import json
import os
import queue
import re
import shutil
import signal
import socket
import struct
import xml.etree.ElementTree
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from conftest import cli_program
from test_reconnect import RestartingDevice, start_device  # noqa: F401 (a fixture)

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# Wireshark's tools run as they are, never with the sanitizer runtimes a sanitized test run preloads.
TOOL_ENVIRONMENT = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "ASAN_OPTIONS")}

# The sensor of examples/, with an answer that changes, a wrong checksum, a slow reply and a frame on a
# schedule.
SCRIPT = (EXAMPLES / "sensor-replies.txt").read_text(encoding="utf-8").replace(
    "*             =>",
    "seq => a {next} b\nsum => {bad-checksum}no\nlater => {delay 30}late\nevery 300ms => tick {count}\n*             =>")

STEPS = """send: MCU+
send: read temp
pause: 50
send: seq
send: seq
send: seq
pause: 400
send: sum
send: nope
send: name
send: later
send: bell
pause: 700
send: seq
send: status
"""


def converse(address, steps):
    """velmora-cli's JSON lines of the command set against address."""
    run = subprocess.run([cli_program(), "-w", "0.2", "-f", "jsonl", "-x", "--set", str(steps), address],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    return [json.loads(line) for line in run.stdout.splitlines()]


def frames(events):
    """What arrived, the ticks apart (their place among the answers is the schedule's, not the device's)."""
    arrived = [(e["kind"], e.get("payload_hex")) for e in events if e["kind"] in ("received", "dropped")]
    ticks = [item for item in arrived if bytes.fromhex(item[1]).startswith(b"tick")]
    return [item for item in arrived if item not in ticks], ticks


def reply_ms(events, text):
    return [e["reply_ms"] for e in events if e["kind"] == "received" and e.get("text") == text]


def _end_with_parent():
    """In the child: a test run that is killed (its time limit) takes the capture with it."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class LoopbackCapture:
    """tshark on the loopback interface for one address's port 8899. It says nothing when its capture is
    live, so connections to a port where nothing listens are made until it shows one of them."""

    PROBE_PORT = 1
    started = []  # every capture a test started, stopped at its end whatever happened

    def __init__(self, path, address):
        self.process = None
        self.path = path
        if shutil.which("tshark") is None:
            return
        self.process = subprocess.Popen(
            ["tshark", "-n", "-l", "-P", "-i", "lo", "-w", str(path),
             "-f", f"host {address} and (tcp port 8899 or tcp port {self.PROBE_PORT})"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=TOOL_ENVIRONMENT,
            preexec_fn=_end_with_parent)
        LoopbackCapture.started.append(self)
        shown = queue.Queue()
        threading.Thread(target=lambda: [shown.put(line) for line in self.process.stdout], daemon=True).start()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection((address, self.PROBE_PORT), timeout=1).close()
            except OSError:
                pass  # refused: what the probe is for
            try:
                shown.get(timeout=0.2)
                return
            except queue.Empty:
                continue
        self.process.kill()
        self.process.wait()
        self.failure = self.process.stderr.read()
        self.process = None

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        assert self.process.wait(timeout=10) == 0, self.process.stderr.read()


@pytest.fixture(autouse=True)
def _captures_end_with_the_test():
    yield
    while LoopbackCapture.started:
        process = LoopbackCapture.started.pop().process
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()


def learn(recording, tmp_path, name):
    script = tmp_path / name
    run = subprocess.run([_device(), "--learn", str(recording), "-o", str(script)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return script.read_text(encoding="utf-8"), run.stdout


def _device():
    return os.environ["VELMORA_DEVICE"]


def rules(script):
    return [line for line in script.splitlines() if line and not line.startswith("#")]


def record_through_relay(start_device, tmp_path, capture=False):
    """The demo device with SCRIPT, and STEPS played to it through a relay that records JSON lines (and
    tshark capturing the relay's side on loopback, when asked): the device, the steps, the recording,
    what velmora-cli recorded, the capture."""
    steps = tmp_path / "steps.set"
    steps.write_text(STEPS)
    device = start_device(SCRIPT)
    recording = tmp_path / "relayed.jsonl"
    relay = start_device("", ["--relay", f"{device.address}:8899", "--record", str(recording), "--connections", "1"])
    loopback = LoopbackCapture(tmp_path / "loopback.pcapng", relay.address) if capture else None
    recorded = converse(relay.address, steps)
    assert relay.process.wait(timeout=10) == 0, relay.lines
    return device, steps, recording, recorded, loopback


def test_a_learned_twin_answers_as_the_recorded_device(start_device, tmp_path):
    device, steps, recording, recorded, capture = record_through_relay(start_device, tmp_path, capture=True)

    script, summary = learn(recording, tmp_path, "learned.txt")
    learned = rules(script)
    # A quick reply's median may round to a millisecond or a few on a slow machine (or under a sanitizer).
    quick = [re.sub(r"\{delay [0-9]\}", "", rule) for rule in learned]
    for rule in ("MCU+ => OK\\r\\n", "read temp => temp=21.5C\\r\\n", "seq => a {next} b",
                 "sum => {bad-checksum}no", "nope => ERR unknown command\\r\\n", "bell => \\x07ding\\r\\n",
                 "every 300ms => tick {count}"):
        assert rule in quick, script
    later = [rule for rule in learned if rule.startswith("later => ")]
    delay = int(re.fullmatch(r"later => \{delay (\d+)\}late", later[0]).group(1))
    assert 30 <= delay <= 60, later
    assert "1 answer with a wrong checksum" in summary, summary

    # The twin, served from the recording at once, answers the same commands with the same bytes.
    twin = start_device("", ["--learn", str(recording)])
    replayed = converse(twin.address, steps)
    assert frames(replayed)[0] == frames(recorded)[0]
    assert len(frames(replayed)[1]) >= 3
    # The slow reply keeps its time: the learned delay is the recorded median (a busy machine may add to
    # it, never take from it).
    assert all(delay - 1 <= got <= delay + 50 for got in reply_ms(replayed, "late")), \
        (reply_ms(recorded, "late"), reply_ms(replayed, "late"))

    if capture.process is None:
        pytest.skip("tshark cannot capture on the loopback interface here")
    capture.stop()
    # What the relay recorded is what crossed the loopback interface, byte for byte, each way.
    fields = subprocess.run(["tshark", "-r", str(capture.path), "-Y", "tcp.len > 0", "-T", "fields",
                             "-e", "tcp.dstport", "-e", "tcp.payload"], capture_output=True, text=True,
                            check=True, env=TOOL_ENVIRONMENT).stdout.split("\n")
    wire = {"to": "", "from": ""}
    for line in fields:
        if line.strip():
            port, payload = line.split("\t")
            wire["to" if port == "8899" else "from"] += payload.replace(":", "")
    relayed = {"to": "", "from": ""}
    for event in map(json.loads, recording.read_text().splitlines()):
        hex_bytes = (event.get("hex") or event.get("bytes_hex") or "").replace(" ", "").lower()
        if event["kind"] in ("sent", "raw-sent"):
            relayed["to"] += hex_bytes
        elif event["kind"] in ("received", "dropped", "discarded"):
            relayed["from"] += hex_bytes
    assert relayed == wire

    # The loopback capture learns the same script (reply times aside), and so does the capture with every
    # data segment sent twice and each pair of them swapped, as a lossy network shows them.
    from_capture, _ = learn(capture.path, tmp_path, "from-capture.txt")
    without_delays = [re.sub(r"\{delay \d+\}", "", rule) for rule in learned]
    assert [re.sub(r"\{delay \d+\}", "", rule) for rule in rules(from_capture)] == without_delays
    planted = tmp_path / "planted.pcap"
    plant_retransmissions(capture.path, planted)
    from_planted, planted_summary = learn(planted, tmp_path, "from-planted.txt")
    assert rules(from_planted) == rules(from_capture)
    assert re.search(r"skipped: \d+ TCP segments sent again \(taken once\)", planted_summary), planted_summary


def plant_retransmissions(source, target):
    """Rewrites a capture as a classic pcap in which each TCP segment with data comes twice, and each two in
    a row from one side come in the other order, as a lossy network shows them."""
    plain = Path(str(target) + ".plain.pcap")
    subprocess.run(["editcap", "-F", "pcap", str(source), str(plain)], check=True, env=TOOL_ENVIRONMENT)
    data = plain.read_bytes()
    header, body = data[:24], data[24:]
    linktype = struct.unpack("<I", header[20:24])[0]
    assert linktype == 1, f"loopback captures here are Ethernet, not link type {linktype}"
    records = []
    while body:
        seconds, micros, caplen, length = struct.unpack("<IIII", body[:16])
        records.append((seconds, micros, body[16:16 + caplen], length))
        body = body[16 + caplen:]

    def data_from(frame):
        """The segment's source port when it carries data, else None."""
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        tcp = ip[ihl:]
        total = struct.unpack(">H", ip[2:4])[0]
        carries = ip[9] == 6 and total - ihl - (tcp[12] >> 4) * 4 > 0
        return struct.unpack(">H", tcp[0:2])[0] if carries else None

    out = []
    index = 0
    while index < len(records):
        record = records[index]
        side = data_from(record[2])
        following = records[index + 1] if index + 1 < len(records) else None
        if side is not None and following is not None and data_from(following[2]) == side:
            out += [following, record, record, following]  # swapped, then each again
            index += 2
            continue
        out += [record, record] if side is not None else [record]
        index += 1
    with open(target, "wb") as file:
        file.write(header)
        for seconds, micros, frame, length in out:
            file.write(struct.pack("<IIII", seconds, micros, len(frame), length) + frame)


def test_a_run_against_a_golden_conversation_names_each_difference(start_device, tmp_path):
    device, steps, recording, _, _ = record_through_relay(start_device, tmp_path)

    def against(address, *options):
        return subprocess.run([cli_program(), "-w", "0.2", *options, "--against", str(recording), address],
                              capture_output=True, text=True, timeout=60)

    # Reply times on a busy machine stray by more than the default's 2 ms: a wider tolerance here, and a
    # slow reply below that goes past it all the same.
    loose = ("--tolerance", "100ms")
    same = against(device.address, *loose)
    assert same.returncode == 0, same.stderr
    assert same.stdout.rstrip().endswith("! against " + str(recording) + ": 12 of 12 answers as recorded"), same.stdout
    fast = against(device.address, "--pace", "fast", "--tolerance", "off")
    assert fast.returncode == 0, fast.stderr

    changed = start_device(SCRIPT.replace("temp=21.5C", "temp=22.0C").replace("{delay 30}late", "{delay 300}late"))
    report = tmp_path / "against.xml"
    run = against(changed.address, *loose, "--junit", str(report))
    assert run.returncode == 7, run.stderr
    # The JUnit report: a testcase an exchange, the two that differ failed with the same sentences.
    suite = xml.etree.ElementTree.parse(report).getroot().find("testsuite")
    cases = suite.findall("testcase")
    assert (suite.get("tests"), suite.get("failures")) == ("12", "2")
    failed = {case.get("name"): case.find("failure").get("message") for case in cases if case.find("failure") is not None}
    assert [name.split(": ", 1)[1] for name in failed] == ['"read temp"', '"later"'], failed
    assert list(failed.values())[0] == ('differs: "read temp": expected "temp=21.5C\\r\\n", arrived "temp=22.0C\\r\\n"; '
                                        "first differing byte 7: 0x32, expected 0x31")
    assert run.stderr.splitlines() == [
        'velmora-cli: differs: "read temp": expected "temp=21.5C\\r\\n", arrived "temp=22.0C\\r\\n"; '
        "first differing byte 7: 0x32, expected 0x31",
        run.stderr.splitlines()[1],
        "velmora-cli: against " + str(recording) + ": 10 of 12 answers as recorded, 2 differ"]
    slow = re.fullmatch(r'velmora-cli: differs: "later": replied in (\d+\.\d) ms, expected (\d+\.\d) ms ± 100\.0 ms',
                        run.stderr.splitlines()[1])
    assert slow and float(slow.group(1)) >= 299 and 29 <= float(slow.group(2)) <= 80, run.stderr
    # The transcript says the same, in the record's order.
    assert '! differs: "read temp": expected "temp=21.5C\\r\\n", arrived "temp=22.0C\\r\\n"' in run.stdout

    # A recording that is none is refused before anything connects.
    bad = subprocess.run([cli_program(), "--against", str(steps), device.address], capture_output=True, text=True,
                         timeout=30)
    assert bad.returncode == 2
    assert bad.stderr.startswith(f"velmora-cli: --against: {steps} is neither a packet capture"), bad.stderr


def test_python_replays_a_recording_and_simulates_the_recorded_device(start_device, tmp_path):
    import velmora
    _, _, path, _, _ = record_through_relay(start_device, tmp_path)
    recording = velmora.Recording(path)
    assert len(recording) == 12
    assert [e.text for e in recording.exchanges[:5]] == ["MCU+", "read temp", "seq", "seq", "seq"]
    assert recording.exchanges[1].frames == (b"temp=21.5C\r\n",)
    assert recording.exchanges[5].bad == (True,) and recording.exchanges[5].frames == (b"no",)
    # A device whose one reply changed: the difference, named as velmora-cli names it.
    changed = start_device(SCRIPT.replace("ready\\tfirmware=2.1", "ready\\tfirmware=2.2"))
    with velmora.Device(changed.address) as device:
        assert device.replay(recording, tolerance=None, pace="fast") == [
            '"status": expected "ready\\tfirmware=2.1\\r\\n", arrived "ready\\tfirmware=2.2\\r\\n"; '
            "first differing byte 18: 0x32, expected 0x31"]
    with pytest.raises(ValueError, match="is neither a packet capture"):
        velmora.Recording(tmp_path / "steps.set")

    # In a test of the user's own: velmora_sim(learned=) serves the twin, and a replay against it finds
    # nothing to tell.
    (tmp_path / "test_inner.py").write_text(f"""
import velmora

def test_twin(velmora_sim):
    recording = velmora.Recording({str(path)!r})
    with velmora.Device(velmora_sim(learned={str(path)!r})) as device:
        assert device.replay(recording, tolerance=(100.0, 10.0)) == []
""")
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "velmora.pytest_plugin", "-q", "-p", "no:cacheprovider",
                          str(tmp_path / "test_inner.py")], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert run.returncode == 0 and "1 passed" in run.stdout, run.stdout + run.stderr
