"""The velmora module against a fake device in this process and against velmora-device."""

import math
import os
import xml.etree.ElementTree
import pathlib
import re
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmora
from velmora import build_frame, parse_frames


def test_exceptions_are_the_documented_kinds():
    assert issubclass(velmora.ExpectTimeout, AssertionError)
    assert issubclass(velmora.UnexpectedFrame, AssertionError)
    for name in ("ConnectError", "SendError", "ConnectionClosed"):
        assert issubclass(getattr(velmora, name), Exception)


@pytest.mark.parametrize(
    "payload, expected",
    [
        ("MCU+", "18 96 18 20 04 00 00 00 10 01 00 00 00 00 00 00 00 00 00 00 4d 43 55 2b"),
        (b"", "18 96 18 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
        ("中", "18 96 18 20 03 00 00 00 49 02 00 00 00 00 00 00 00 00 00 00 e4 b8 ad"),
    ],
)
def test_build_frame_puts_the_exact_bytes(payload, expected):
    assert build_frame(payload).hex(" ") == expected


def test_build_frame_refuses_more_than_a_frame_carries():
    assert len(build_frame(b"x" * 4076)) == 4096
    with pytest.raises(ValueError, match="4077"):
        build_frame(b"x" * 4077)


@pytest.mark.parametrize(
    "data, texts, rest",
    [
        (build_frame("a") + build_frame("b"), ["a", "b"], b""),
        (build_frame("a") + build_frame("tail")[:10], ["a"], build_frame("tail")[:10]),
        (b"garbage" + build_frame("found"), ["found"], b""),
        (build_frame("ok")[:-1] + b"X", [], b""),  # bad checksum: dropped
        (build_frame(b"ab\0cd"), ["ab"], b""),
        (b"".join(build_frame(str(i)) for i in range(500)), [str(i) for i in range(500)], b""),
    ],
    ids=["two", "partialTail", "garbageFirst", "badChecksum", "zeroByte", "longerThanABuffer"],
)
def test_parse_frames_finds_frames_and_the_rest(data, texts, rest):
    frames, left = parse_frames(data)
    assert [frame.text for frame in frames] == texts
    assert left == rest


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"address": "a b"}, velmora.ConnectError),
        ({"address": "300.1.1.1"}, velmora.ConnectError),
        ({"address": "no-such-host.invalid"}, velmora.ConnectError),
        ({"address": "127.0.0.1", "port": 0}, ValueError),
        ({"address": "127.0.0.1", "port": 65536}, ValueError),
        ({"address": "127.0.0.1", "connect_timeout": -1}, ValueError),
        ({"address": "127.0.0.1", "connect_timeout": math.nan}, ValueError),
        ({"address": 127}, TypeError),
    ],
    ids=["space", "partTooLarge", "unknownHost", "portZero", "portTooLarge", "negativeTimeout", "nanTimeout", "notText"],
)
def test_bad_arguments_raise_clear_errors(kwargs, error):
    with pytest.raises(error) as raised:
        velmora.Device(**kwargs)
    assert str(raised.value)


def test_nothing_listening_is_a_connect_error(fake_device):
    port = fake_device.port
    fake_device.close()
    started = time.monotonic()
    with pytest.raises(velmora.ConnectError, match=f"127.0.0.1:{port}"):
        velmora.Device("127.0.0.1", port, connect_timeout=3)
    assert time.monotonic() - started < 2


def test_host_name_is_resolved(fake_device):
    # localhost may be ::1 as well, before or after 127.0.0.1 (Debian's stock /etc/hosts has both). The
    # same port on ::1 is held without listening, so a try there is refused rather than reaching a stranger.
    resolved = [info[4][0] for info in socket.getaddrinfo("localhost", fake_device.port, type=socket.SOCK_STREAM)]
    refusing = None
    if "::1" in resolved:
        refusing = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        refusing.bind(("::1", fake_device.port))
    try:
        accepting = threading.Thread(target=fake_device.accept)
        accepting.start()
        with velmora.Device("localhost", fake_device.port, connect_timeout=5) as device:
            accepting.join()
            events = device.transcript().splitlines()[1:]
    finally:
        if refusing is not None:
            refusing.close()
    expected = []
    for address in dict.fromkeys(resolved):
        if address == "127.0.0.1":
            expected += [f"connecting to 127.0.0.1:{fake_device.port} (localhost)",
                         f"connected to 127.0.0.1:{fake_device.port} (localhost)"]
            break
        endpoint = f"[{address}]:{fake_device.port}" if ":" in address else f"{address}:{fake_device.port}"
        expected += [f"connecting to {endpoint} (localhost)",
                     f"cannot connect to {endpoint} (localhost): connection refused (errno 111)"]
    assert [line.split(" ! ", 1)[1] for line in events] == expected


@pytest.mark.parametrize("written", ["[::1]:{port}", "::1"], ids=["bracketedWithPort", "bare"])
def test_ipv6_and_a_port_in_the_address(written):
    from conftest import FakeDevice

    fake = FakeDevice("::1")
    try:
        accepting = threading.Thread(target=fake.accept)
        accepting.start()
        # A port in the address wins over the Device's own.
        port = 1 if "{port}" in written else fake.port
        with velmora.Device(written.format(port=fake.port), port, connect_timeout=5) as device:
            accepting.join()
            assert device.port == fake.port
            assert f"connected to [::1]:{fake.port}" in device.transcript()
            device.send("MCU+")
            assert fake.receive(24) == velmora.build_frame(b"MCU+")
    finally:
        fake.close()


def test_send_puts_one_frame_on_the_wire(connected):
    device, fake = connected
    assert device.send("MCU+") == 24
    assert fake.receive(24) == build_frame("MCU+")
    assert device.send(b"\x00\xff") == 22
    assert fake.receive(22) == build_frame(b"\x00\xff")
    with pytest.raises(ValueError, match="4077"):
        device.send("x" * 4077)
    with pytest.raises(TypeError):
        device.send(42)


def test_send_raw_puts_exactly_the_bytes(connected):
    device, fake = connected
    bad = bytearray(build_frame("abc"))
    bad[8] ^= 0x5A
    assert device.send_raw(bytes(bad)) == len(bad)
    assert fake.receive(len(bad)) == bytes(bad)


def test_expect_consumes_frames_up_to_the_match(connected):
    device, fake = connected
    fake.send(build_frame("booting") + build_frame("ready 2.1\r\n") + build_frame("after"))
    frame = device.expect(r"ready (\d\.\d)")
    assert frame.text == "ready 2.1\r\n"
    assert frame.payload == b"ready 2.1\r\n"
    assert frame.length == 11
    assert frame.checksum == sum(b"ready 2.1\r\n")
    assert abs(frame.time - time.time()) < 5
    assert device.expect_exact("after").text == "after"


def test_expect_gives_the_match_and_the_frames_before_it(connected):
    device, fake = connected
    fake.send(build_frame("booting") + build_frame("noise") + build_frame("ERR 42") + build_frame("OK"))
    frame = device.expect([r"^OK", r"^ERR (\d+)"])
    # The first frame that matches any pattern; index says which pattern, the first of the list that fits.
    assert frame.text == "ERR 42"
    assert frame.index == 1
    assert frame.match.group(1) == "42"
    assert [before.text for before in frame.before] == ["booting", "noise"]
    ok = device.expect(r"^(O)K")
    assert (ok.index, ok.match.group(1), ok.before) == (0, "O", ())


def test_expect_all_waits_for_every_pattern_in_any_order(connected):
    device, fake = connected
    fake.send(build_frame("temp=21") + build_frame("noise") + build_frame("OK 3") + build_frame("temp=22"))
    ok, temp = device.expect_all([r"^OK (\d)", r"^temp=(\d+)"], timeout=2)
    assert (ok.text, ok.index, ok.match.group(1)) == ("OK 3", 0, "3")
    assert (temp.text, temp.index, temp.match.group(1)) == ("temp=21", 1, "21")
    assert [before.text for before in ok.before] == ["noise"]
    assert device.expect_exact("temp=22").before == ()
    fake.send(build_frame("OK 4"))
    with pytest.raises(velmora.ExpectTimeout, match=r"'\^temp' within") as waiting:
        device.expect_all([r"^OK", r"^temp"], timeout=0.3)
    assert [frame.text for frame in waiting.value.seen] == ["OK 4"]
    with pytest.raises(ValueError):
        device.expect([])


def test_expect_timeout_lists_what_was_seen(connected):
    device, fake = connected
    fake.send(build_frame("one") + build_frame("two"))
    with pytest.raises(velmora.ExpectTimeout, match=r"'one', 'two'"):
        device.expect("three", timeout=0.3)


def test_expect_fails_on_a_frame_that_must_not_appear(connected):
    device, fake = connected
    fake.send(build_frame("ERR 7") + build_frame("OK"))
    with pytest.raises(velmora.UnexpectedFrame, match="ERR 7"):
        device.expect("OK", timeout=2, not_matching=r"^ERR")


def test_expect_exact_compares_the_whole_text(connected):
    device, fake = connected
    fake.send(build_frame("OK!") + build_frame("OK"))
    assert device.expect_exact("OK").text == "OK"


def test_expect_matches_a_payload_up_to_its_first_zero_byte(connected):
    device, fake = connected
    # As the CLI matches it: what follows a zero byte is not the frame's text.
    fake.send(build_frame(b"OK\0ERR") + build_frame(b"done"))
    with pytest.raises(velmora.ExpectTimeout):
        device.expect("ERR", timeout=0.3)
    fake.send(build_frame(b"OK\0ERR"))
    frame = device.expect("^OK$")
    assert frame.payload == b"OK\0ERR" and frame.match.group() == "OK"


@pytest.mark.parametrize("pattern", ["(", "[a-"])
def test_a_pattern_that_does_not_compile_is_a_value_error(connected, pattern):
    device, _ = connected
    with pytest.raises(ValueError, match="does not compile"):
        device.expect(pattern, timeout=0.1)


@pytest.mark.parametrize("timeout", [-0.1, math.nan])
def test_bad_timeouts_are_value_errors(connected, timeout):
    device, _ = connected
    with pytest.raises(ValueError):
        device.expect("x", timeout=timeout)
    with pytest.raises(ValueError):
        device.frames(timeout=timeout)


def test_frames_returns_and_consumes_what_is_queued(connected):
    device, fake = connected
    assert device.frames() == []
    fake.send(build_frame("a") + build_frame("b"))
    texts = [frame.text for frame in device.frames(timeout=2)]
    while len(texts) < 2:
        texts += [frame.text for frame in device.frames(timeout=2)]
    assert texts == ["a", "b"]
    assert device.frames(timeout=0.05) == []


def test_device_closing_in_the_middle_of_expect(connected):
    device, fake = connected
    fake.send(build_frame("last words"))
    threading.Timer(0.2, fake.close_connection).start()
    with pytest.raises(velmora.ConnectionClosed, match="^the device closed the connection; .*last words"):
        device.expect("never", timeout=5)
    with pytest.raises(velmora.ConnectionClosed):
        device.send("MCU+")
    assert "connection closed by the device" in device.transcript()


def test_a_reset_is_called_a_reset(connected):
    device, fake = connected
    fake.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    fake.close_connection()
    with pytest.raises(velmora.ConnectionClosed, match="^the device reset the connection; seen while waiting: no frames"):
        device.expect("never", timeout=5)


def test_a_failing_expect_shows_the_tests_line_not_velmoras_code(tmp_path):
    (tmp_path / "test_inner.py").write_text(textwrap.dedent("""
        import velmora

        def test_waits_for_ok(velmora_sim):
            device = velmora.Device(velmora_sim())
            device.expect("^OK$", timeout=0.1)
    """))
    result = subprocess.run([sys.executable, "-m", "pytest", "-p", "velmora.pytest_plugin", "-q", "-p",
                             "no:cacheprovider", str(tmp_path / "test_inner.py")], capture_output=True, text=True,
                            cwd=tmp_path)
    assert result.returncode == 1, result.stdout
    assert 'device.expect("^OK$", timeout=0.1)' in result.stdout
    assert "ExpectTimeout: no frame matching '^OK$' within 0.1 s" in result.stdout
    assert "__init__.py" not in result.stdout and "def expect(" not in result.stdout, result.stdout


def test_device_that_half_closes_is_closed(connected):
    device, fake = connected
    fake.connection.shutdown(1)  # stops sending, still reads
    with pytest.raises(velmora.ConnectionClosed):
        device.expect("x", timeout=5)
    with pytest.raises(velmora.ConnectionClosed):
        device.send("MCU+")


def test_use_after_close_and_close_twice(connected):
    device, _ = connected
    device.close()
    device.close()
    for call in (lambda: device.send("x"), lambda: device.send_raw(b"x"), lambda: device.expect("x"), device.frames):
        with pytest.raises(velmora.ConnectionClosed, match="Device was closed"):
            call()


def test_garbage_is_in_the_transcript_and_later_frames_arrive(connected):
    device, fake = connected
    fake.send(b"\x01\x02garbage!" + build_frame("still here"))
    assert device.expect("still here", timeout=2)
    transcript = device.transcript()
    assert "! discarded 10 bytes: no frame magic where a frame must start" in transcript
    assert any(event["direction"] == "<" for event in device.events)


def test_strict_sync_keeps_the_consoles_rule(fake_device):
    accepting = threading.Thread(target=fake_device.accept)
    accepting.start()
    with velmora.Device(fake_device.address, fake_device.port, connect_timeout=5, resync=False) as device:
        accepting.join()
        fake_device.send(b"junk" + build_frame("lost"))
        with pytest.raises(velmora.ExpectTimeout):
            device.expect("lost", timeout=0.3)


def test_transcript_reads_like_velmora_cli(connected):
    device, fake = connected
    device.send("MCU+")
    fake.receive(24)
    fake.send(build_frame("OK\r\n") + build_frame("bad")[:-1] + b"?")
    device.expect("OK")
    time.sleep(0.1)
    lines = [line[13:] for line in device.transcript().splitlines()[1:]]  # after the date
    assert lines[0].startswith("! connecting to 127.0.0.1:")
    assert lines[2:5] == [
        '> 4 "MCU+"',
        '< 4 "OK\\r\\n"',
        "! dropped frame of 3 bytes: bad checksum: frame says 0x00000127, payload sums to 0x00000102",
    ]


def test_ctrl_c_interrupts_a_wait_promptly(connected):
    device, _ = connected
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(0.2, interrupt).start()
    with pytest.raises(KeyboardInterrupt):
        device.expect("never", timeout=10)
    assert time.monotonic() - sent[0] < 0.5  # the wait looks every 50 ms


def test_against_the_demo_device(velmora_sim):
    address = velmora_sim("MCU+ => OK\\r\\n\n* => ERR unknown\\r\\n\n")
    with velmora.Device(address) as device:
        device.send("MCU+")
        assert device.expect_exact("OK\r\n").length == 4
        device.send("状态")
        assert device.expect(r"^ERR").text == "ERR unknown\r\n"


# A script with a pattern rule, an unsolicited rule and a fault rule, as the README shows it.
SIMULATOR = r"""
/^set (\w+)=(\d+)$/ => OK \1=\2
every 100ms => temp={count}
/^get$/ => value={count}
bad => {bad-checksum}OK
"""


def test_a_simulator_that_cannot_start_says_why_in_its_own_words(velmora_sim):
    with pytest.raises(RuntimeError, match=r"^velmora-device did not start: velmora-device: .*replies-0.txt:2: "
                                           r"expected COMMAND => REPLY$"):
        velmora_sim("MCU+ => OK\nnot a rule\n")


def test_simulator_rules_drive_the_module(velmora_sim):
    address = velmora_sim(SIMULATOR)
    with velmora.Device(address) as device:
        device.send("set speed=12")
        reply = device.expect([r"^OK (\w+)=(\d+)$", r"^ERR"])
        assert (reply.index, reply.match.groups()) == (0, ("speed", "12"))
        assert device.expect(r"^temp=(\d+)", timeout=2).match.group(1) in ("1", "2")
        # The bad frame is dropped and recorded; the next reply still arrives.
        device.send("bad")
        device.send("get")
        assert device.expect(r"^value=").text == "value=1"
        assert "bad checksum" in device.transcript()


def test_several_devices_at_once_each_with_its_own_state(velmora_sim, velmora_devices):
    address = velmora_sim("/^get$/ => value={count}", clients=2)
    first, second = velmora_devices(address, address)
    for device in (first, second, first):
        device.send("get")
    assert [frame.text for frame in first.expect_all([r"=1$", r"=2$"])] == ["value=1", "value=2"]
    assert second.expect(r"^value=").text == "value=1"


def _pytest(tmp_path, test_text, *arguments):
    (tmp_path / "test_inner.py").write_text(textwrap.dedent(test_text))
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "velmora.pytest_plugin", "-q", str(tmp_path / "test_inner.py"), *arguments],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )


INNER = """
    import os

    def test_answers(velmora_device):
        velmora_device.send("MCU+")
        assert velmora_device.expect_exact("OK").length == 2
        with open(os.environ["FANOUT_LOG"], "a") as log:
            log.write(repr(velmora_device) + " " + os.environ.get("PYTEST_XDIST_WORKER", "main") + "\\n")
"""


def test_suite_fans_out_over_devices_with_xdist(velmora_sim, tmp_path):
    first = velmora_sim("MCU+ => OK")
    second = velmora_sim("MCU+ => OK")
    log = tmp_path / "fanout.log"
    os.environ["FANOUT_LOG"] = str(log)
    try:
        result = _pytest(tmp_path, INNER, "-n", "2", "--velmora-address", first, "--velmora-address", second)
    finally:
        del os.environ["FANOUT_LOG"]
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 passed" in result.stdout
    lines = log.read_text().splitlines()
    assert {line.split("'")[1].split(":")[0] for line in lines} == {first, second}


def test_no_address_skips_with_a_reason(tmp_path):
    result = _pytest(tmp_path, INNER, "-rs")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "no device given: run with --velmora-address ADDR" in result.stdout


def test_every_device_of_a_failing_test_has_its_transcript_in_the_report(velmora_sim, tmp_path):
    first = velmora_sim("MCU+ => one")
    second = velmora_sim("MCU+ => two")
    failing = f"""
        def test_two_devices(velmora_devices):
            a, b = velmora_devices("{first}", "{second}")
            a.send("MCU+")
            b.send("MCU+")
            a.expect("one")
            b.expect("never", timeout=0.3)
    """
    result = _pytest(tmp_path, failing)
    assert result.returncode == 1
    assert f"velmora conversation velmora.Device('{first}:8899')" in result.stdout
    assert f"velmora conversation velmora.Device('{second}:8899')" in result.stdout
    assert '< 3 "two"' in result.stdout


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["alone", "xdist"])
def test_a_failed_tests_conversation_and_capture_are_in_its_junit_testcase(velmora_sim, tmp_path, workers):
    address = velmora_sim("MCU+ => OK", clients=2)
    tests = """
        def test_fails(velmora_device):
            velmora_device.send("MCU+")
            velmora_device.expect("never", timeout=0.3)

        def test_passes(velmora_device):
            velmora_device.send("MCU+")
            velmora_device.expect("^OK$")
    """
    report = tmp_path / "report.xml"
    result = _pytest(tmp_path, tests, "--velmora-address", address, "--junitxml", str(report), *workers)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "velmora conversation" in result.stdout
    # (xdist's loadgroup names a test's group after an @)
    cases = {case.get("name").split("@")[0]: case
             for case in xml.etree.ElementTree.parse(report).getroot().iter("testcase")}
    assert set(cases) == {f"test_fails[{address}]", f"test_passes[{address}]"}
    for case in cases.values():
        assert [(p.get("name"), p.get("value")) for p in case.iter("property")] == [("velmora_device", f"{address}:8899")]
    # The failed test's conversation, and its capture as an attachment Jenkins and GitLab show.
    failed = cases[f"test_fails[{address}]"]
    assert "ExpectTimeout" in failed.find("failure").get("message")
    out = "".join(node.text for node in failed.findall("system-out"))
    assert '> 4 "MCU+"' in out and '< 2 "OK"' in out, out
    attachment = re.search(r"\[\[ATTACHMENT\|(.+\.pcap)\]\]", out)
    assert attachment and pathlib.Path(attachment.group(1)).parent == tmp_path / "velmora-captures", out
    assert pathlib.Path(attachment.group(1)).read_bytes()[:4] == b"\xd4\xc3\xb2\xa1"
    assert cases[f"test_passes[{address}]"].find("system-out") is None


def _dialect_cases():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "patterns", "dialect.tsv")
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                pattern, text, answer = line.split("\t")
                yield pytest.param(pattern, text, answer == "match", id=f"line{number}")


@pytest.mark.parametrize("pattern, text, matches", list(_dialect_cases()))
def test_the_dialect_table_gives_the_same_answers_in_python(connected, pattern, text, matches):
    """Python's expect reads patterns as velmora-cli, sets and the device do (the table they all run)."""
    device, fake = connected
    fake.send(velmora.build_frame(text.encode()))
    if matches:
        assert device.expect(pattern, timeout=2).text == text
    else:
        with pytest.raises(velmora.ExpectTimeout):
            device.expect(pattern, timeout=0.05)


def test_expect_all_takes_one_pattern_as_a_list_of_one(connected):
    device, fake = connected
    fake.send(build_frame("noise") + build_frame("OK"))
    (ok,) = device.expect_all("OK", timeout=2)
    assert (ok.text, ok.index, [before.text for before in ok.before]) == ("OK", 0, ["noise"])


def test_frames_never_returns_more_than_the_queue_holds_and_loses_none(connected):
    device, fake = connected
    count = velmora.QUEUE_LIMIT + 50
    sender = threading.Thread(target=lambda: fake.send(b"".join(build_frame(str(i)) for i in range(count))))
    sender.start()
    # Let the queue fill: the receiver then waits for room, and the rest stays in the socket.
    deadline = time.monotonic() + 10
    while device._connection.queued() < velmora.QUEUE_LIMIT and time.monotonic() < deadline:
        time.sleep(0.01)
    texts = []
    while len(texts) < count:
        batch = device.frames(timeout=2)
        assert 0 < len(batch) <= velmora.QUEUE_LIMIT
        texts += [frame.text for frame in batch]
    sender.join()
    assert texts == [str(i) for i in range(count)]


def test_two_threads_reading_one_device_get_every_frame_exactly_once(connected):
    device, fake = connected
    count = 20000
    taken = [[], []]

    def read(into):
        try:
            while True:
                into.append(device.expect(".", timeout=1).text)
        except velmora.ExpectTimeout:
            pass

    readers = [threading.Thread(target=read, args=(taken[i],)) for i in range(2)]
    for reader in readers:
        reader.start()
    fake.send(b"".join(build_frame(str(i)) for i in range(count)))
    for reader in readers:
        reader.join()
    every = sorted(taken[0] + taken[1], key=int)
    assert every == [str(i) for i in range(count)], "a frame was lost or handed out twice"


def test_what_each_wait_consumes_and_what_it_leaves(connected):
    device, fake = connected
    # expect takes the frames up to and including its match, no more.
    fake.send(build_frame("booting") + build_frame("ready") + build_frame("after 1") + build_frame("after 2"))
    assert device.expect("^ready").before[0].text == "booting"
    assert [frame.text for frame in _all_frames(device, 2)] == ["after 1", "after 2"]

    # A frame counts for the first pattern still waiting that it matches, never for two.
    fake.send(build_frame("OK") + build_frame("OK 2") + build_frame("left"))
    both = device.expect_all(["OK", "O"], timeout=2)
    assert [(frame.text, frame.index) for frame in both] == [("OK", 0), ("OK 2", 1)]
    assert [frame.text for frame in _all_frames(device, 1)] == ["left"]

    # The unwanted frame ends the wait with its text and takes it; what follows stays for the next wait.
    fake.send(build_frame("noise") + build_frame("ERR 7") + build_frame("OK"))
    with pytest.raises(velmora.UnexpectedFrame, match=r"frame 'ERR 7' matches '\^ERR'; seen: 2 frame\(s\): 'noise', 'ERR 7'"):
        device.expect("OK", timeout=2, not_matching=r"^ERR")
    assert device.expect("OK", timeout=2).before == ()

    # An unwanted frame after the match is not looked at.
    fake.send(build_frame("OK") + build_frame("ERR 8"))
    assert device.expect("OK", timeout=2, not_matching=r"^ERR").text == "OK"
    assert device.expect_exact("ERR 8", timeout=2).before == ()


def _all_frames(device, count):
    frames = []
    while len(frames) < count:
        got = device.frames(timeout=2)
        assert got, f"only {len(frames)} of {count} frames arrived"
        frames += got
    assert device.frames(timeout=0.1) == []
    return frames


def test_expect_matches_with_the_one_engine_and_its_limits(connected):
    device, fake = connected
    # A pattern that backtracks without end gives up at the engine's limit, long before the timeout.
    fake.send(build_frame("a" * 30 + "b"))
    started = time.monotonic()
    with pytest.raises(velmora.PatternGaveUp, match=r"pattern '\(a\+\)\+\$' gave up on frame 'a{30}b': pattern gave up"):
        device.expect(r"(a+)+$", timeout=1)
    assert time.monotonic() - started < 1.1
    # Bytes that are not UTF-8 get velmora-cli's verdict: the dot does not take them.
    fake.send(build_frame(b"A\xffB") + build_frame("A\u00e9B"))
    assert device.expect(r"^A.B$", timeout=2).text == "A\u00e9B"
    # The engine's own reason for a pattern that does not compile.
    with pytest.raises(ValueError, match=r"pattern '\(' does not compile: missing closing parenthesis at offset 1"):
        device.expect("(", timeout=0)


def test_a_match_reads_as_an_re_match_in_characters(connected):
    device, fake = connected
    fake.send(build_frame("状态 温度=21.5C ok") + build_frame("MCU+ READY") + build_frame("OK\n") + build_frame("OK"))
    frame = device.expect(r"温度=(?P<value>-?\d+(\.\d+)?)(?P<unit>[CF])(?P<missing>x)?")
    match = frame.match
    assert (match.group(), match.group("value"), match["unit"], match.group(2)) == ("温度=21.5C", "21.5", "C", ".5")
    assert (match.span(), match.span("value"), match.start("unit"), match.end()) == ((3, 11), (6, 10), 10, 11)
    assert match.groups() == ("21.5", ".5", "C", None)
    assert match.groupdict() == {"value": "21.5", "unit": "C", "missing": None}
    assert match.group("value", "unit") == ("21.5", "C")
    # A compiled re.Pattern is read with its flags.
    assert device.expect(re.compile(r"^mcu\+ (\w+)$", re.IGNORECASE)).match.group(1) == "READY"
    # The whole text, not a text with a newline after it.
    assert device.expect_exact("OK").before[0].text == "OK\n"


def test_the_expect_family_against_what_slips_through(connected):
    device, fake = connected
    # A device that keeps talking cannot stretch a timeout: it runs from the call, not from each frame.
    chatter = threading.Event()

    def talk():
        while not chatter.is_set():
            fake.send(build_frame("tick"))
            time.sleep(0.01)

    talker = threading.Thread(target=talk)
    talker.start()
    try:
        started = time.monotonic()
        with pytest.raises(velmora.ExpectTimeout):
            device.expect("never", timeout=0.3)
        assert time.monotonic() - started < 0.45
    finally:
        chatter.set()
        talker.join()
    fake.send(build_frame("quiet now"))
    device.expect_exact("quiet now", timeout=2)
    # Each match's before holds the frames since the match before it, no earlier.
    fake.send(b"".join(build_frame(text) for text in ["n1", "A", "n2", "n3", "B"]))
    first, second = device.expect_all(["^A$", "^B$"], timeout=2)
    assert ([f.text for f in first.before], [f.text for f in second.before]) == (["n1"], ["n2", "n3"])
    # not_matching is searched for anywhere, as the patterns are.
    fake.send(build_frame("OK, ERR 3"))
    with pytest.raises(velmora.UnexpectedFrame, match="OK, ERR 3"):
        device.expect("^OK", timeout=2, not_matching="ERR")
    # frames() takes every frame queued, not a part of them.
    fake.send(b"".join(build_frame(str(i)) for i in range(5)))
    deadline = time.monotonic() + 5
    while device._connection.queued() < 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [frame.text for frame in device.frames()] == ["0", "1", "2", "3", "4"]


SILENCED = r"""
import socket, subprocess, sys, time
import velmora
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
listener = socket.create_server(("127.0.0.1", 0))
port = listener.getsockname()[1]
device = velmora.Device("127.0.0.1", port)
peer, _ = listener.accept()
# From now on no packet of the connection arrives, either way: the device is as good as unplugged.
for rule in ([f"tcp dport {port} drop"], [f"tcp sport {port} drop"]):
    subprocess.run(["nft", "add", "rule", "inet", "silence", "input", *rule], check=True)
silenced = time.monotonic()
try:
    device.expect("never", timeout=30)
except velmora.ConnectionClosed as closed:
    print(f"{time.monotonic() - silenced:.2f} {closed}")
print(device.transcript())
"""


def test_a_device_that_stops_answering_is_noticed_within_five_seconds(tmp_path):
    """Its packets dropped by nftables in a network namespace of the test's own, on an idle connection."""
    import shutil
    if shutil.which("unshare") is None or shutil.which("nft") is None:
        pytest.skip("needs unshare and nft")
    script = tmp_path / "silenced.py"
    script.write_text("import subprocess\n"
                      "subprocess.run(['nft', 'add table inet silence; add chain inet silence input "
                      "{ type filter hook input priority 0; }'], check=True)\n" + SILENCED)
    started = subprocess.run(["unshare", "-rn", sys.executable, str(script)], capture_output=True, text=True,
                             timeout=50, env=dict(os.environ))
    if started.returncode != 0 and ("Operation not permitted" in started.stderr or "unshare failed" in started.stderr):
        pytest.skip(f"no private network namespace here: {started.stderr.strip()}")
    assert started.returncode == 0, started.stderr
    first, _, transcript = started.stdout.partition("\n")
    waited, _, message = first.partition(" ")
    assert float(waited) <= 5.0, first
    assert message.startswith("the connection ended: the device stopped answering (keep-alive) (errno 110)"), first
    assert "the device stopped answering (keep-alive)" in transcript, transcript
