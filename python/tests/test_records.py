"""What the module writes down about a conversation: JSON events, the transcript and the capture."""

import json
import locale
import os
import re
import shutil
import subprocess

import pytest

from velmora import build_frame


@pytest.fixture(scope="session")
def comma_locale_path(tmp_path_factory):
    """A folder with de_DE.UTF-8 compiled into it when the system has not generated that locale: built
    from the locales package's sources with localedef, so no root is needed."""
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        return None
    except locale.Error:
        pass
    finally:
        locale.setlocale(locale.LC_ALL, saved)
    localedef = shutil.which("localedef")
    if localedef is None or not os.path.exists("/usr/share/i18n/locales/de_DE"):
        pytest.skip("no de_DE.UTF-8 locale and no locale sources to build it from (Debian's locales package)")
    folder = tmp_path_factory.mktemp("locales")
    built = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                           capture_output=True, text=True)
    # localedef warns (status 1) about things that do not stop the locale from working.
    if not (folder / "de_DE.UTF-8" / "LC_NUMERIC").exists():
        pytest.fail(f"localedef could not build de_DE.UTF-8 (status {built.returncode}):\n{built.stderr}")
    return str(folder)


@pytest.fixture
def comma_locale(comma_locale_path):
    """The process's locale switched to one whose decimal mark is a comma, and back again after."""
    saved = locale.setlocale(locale.LC_ALL)
    if comma_locale_path is not None:
        os.environ["LOCPATH"] = comma_locale_path
    try:
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    finally:
        # The C library reads LOCPATH at each setlocale; the locale stays loaded without it.
        os.environ.pop("LOCPATH", None)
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
