"""Staying connected through a device's restart: velmora-cli --reconnect against the demo device's
{restart}, timed against the moment the device listens again, with both connections in the record
and the capture."""

import json
import os
import random
import shutil
import subprocess
import threading
import time

import pytest

from conftest import cli_program


class RestartingDevice:
    """velmora-device on a loopback address of its own; every line it says is kept with its arrival time."""

    def __init__(self, script: str, folder):
        path = folder / "replies.txt"
        path.write_text(script, encoding="utf-8")
        self.lines = []
        self._changed = threading.Condition()
        for _ in range(20):
            self.address = f"127.{random.randint(100, 199)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
            self.process = subprocess.Popen([os.environ["VELMORA_DEVICE"], "--address", self.address, "--script",
                                             str(path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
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
def restarting(tmp_path):
    device = RestartingDevice("reboot => rebooting{restart 1}\n", tmp_path)
    yield device
    device.close()


def test_velmora_cli_reconnects_within_150_ms_of_the_port_reopening(restarting, tmp_path):
    capture = tmp_path / "restart.pcap"
    steps = tmp_path / "reboot.set"
    # The pause lets the device go; the send after it waits for the connection to be back.
    steps.write_text("send: reboot\nwait: ^rebooting\npause: 300\nsend: ping\nwait: ^ping$\n")
    run = subprocess.run([cli_program(), "--reconnect", "--wait", "0.5", "--timeout", "20", "-f", "jsonl",
                          "--pcap", str(capture), "--set", str(steps), restarting.address],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    events = [json.loads(line) for line in run.stdout.splitlines()]
    connected = [event for event in events if event["kind"] == "connected"]
    assert len(connected) == 2, run.stdout
    back = restarting.when("listening again")
    # Both clocks are the machine's wall clock.
    late = connected[1]["epoch_us"] / 1e6 - back
    assert -0.01 <= late < 0.150, f"reconnected {late * 1000:.1f} ms after the port reopened"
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
        # The two connections, and each refused try its own short stream.
        assert len(set(streams)) >= 2
        warnings = subprocess.run(["tshark", "-r", str(capture), "-q", "-z", "expert,warn"],
                                  capture_output=True, text=True, check=True).stdout
        assert "Warns" not in warnings and "Errors" not in warnings, warnings
