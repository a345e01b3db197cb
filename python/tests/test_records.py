"""What the module writes down about a conversation: JSON events, the transcript and the capture."""

import json
import locale
import re

import pytest

from velmora import build_frame


@pytest.fixture
def comma_locale():
    """The process's locale switched to one whose decimal mark is a comma, and back again after."""
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    except locale.Error:
        pytest.skip("the de_DE.UTF-8 locale is not installed (scripts/install-deps.sh generates it)")
    assert locale.localeconv()["decimal_point"] == ","
    yield
    locale.setlocale(locale.LC_ALL, saved)


def test_json_events_parse_and_carry_the_text_once_under_a_comma_locale(connected, comma_locale):
    device, fake = connected
    device.send("MCU+")
    fake.receive(24)
    texts = ["OK\r\n", 'Grüße "1,5" \\ \u2028', "\x85 and a tab\t"]
    fake.send(b"".join(build_frame(text) for text in texts))
    for _ in texts:
        device.expect(".", timeout=5)
    events = [json.loads(event["json"]) for event in device.events]
    received = [event for event in events if event["kind"] == "received"]
    assert [event["text"] for event in received] == texts
    assert [bytes.fromhex(event["payload_hex"]) for event in received] == [text.encode() for text in texts]
    for event in received:
        assert isinstance(event["reply_ms"], float) and event["reply_ms"] >= 0
    sent = next(event for event in events if event["kind"] == "sent")
    assert sent["text"] == "MCU+"
    connected_event = next(event for event in events if event["kind"] == "connected")
    assert connected_event["peer"] == f"{fake.address}:{fake.port}"


def test_text_that_is_not_utf8_is_replaced_in_text_and_exact_in_hex(connected):
    device, fake = connected
    fake.send(build_frame(b"bad \xff\xc3 end"))
    device.expect(".", timeout=5)
    received = [json.loads(e["json"]) for e in device.events if json.loads(e["json"])["kind"] == "received"]
    assert received[0]["text"] == "bad \ufffd\ufffd end"
    assert bytes.fromhex(received[0]["payload_hex"]) == b"bad \xff\xc3 end"


def test_transcript_begins_with_the_date(connected):
    device, fake = connected
    device.send("MCU+")
    lines = device.transcript().splitlines()
    assert re.fullmatch(r"# \d{4}-\d\d-\d\d, local time UTC[+-]\d{4}", lines[0])
    assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d\d\d ! connecting to .*", lines[1])


def test_save_pcap_writes_a_capture_and_fails_loudly_on_a_full_disk(connected, tmp_path):
    device, fake = connected
    device.send("MCU+")
    fake.receive(24)
    fake.send(b"junk" + build_frame("OK"))
    device.expect("OK", timeout=5)
    path = tmp_path / "session.pcap"
    device.save_pcap(path)
    data = path.read_bytes()
    assert data[:4] in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4")  # the pcap magic
    assert b"junk" in data and build_frame("OK") in data and build_frame("MCU+") in data
    with pytest.raises(OSError, match="/dev/full"):
        device.save_pcap("/dev/full")
