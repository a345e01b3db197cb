"""Series: values read out of the frames a device sends, against velmora-device answering known values."""

import csv
import json

import pytest

import velmora

TEMP = r"temp=(?P<temp>-?\d+(\.\d+)?)C"
SCRIPT = "read temp => temp=20.5C {next} temp=21C {next} {bad-checksum}temp=99C {next} temp=-3.25C\n"


def test_a_series_holds_the_values_the_device_sent_at_their_frames_times(velmora_sim, tmp_path):
    with velmora.Device(velmora_sim(SCRIPT)) as device:
        temps = device.series(TEMP)
        for answer in ["temp=20.5C", "temp=21C", None, "temp=-3.25C"]:
            device.send("read temp")
            if answer:
                device.expect_exact(answer)
        events = [dict(json.loads(event["json"]), seq=event["sequence"]) for event in device.events]
    received = [event for event in events if event["kind"] == "received"]
    assert [event["text"] for event in received] == ["temp=20.5C", "temp=21C", "temp=-3.25C"]
    # Each value at its frame's time and event number; the frame that failed its checksum gives none.
    assert [(point.value, point.epoch_us, point.frame, point.connection) for point in temps.points("temp")] == [
        (value, event["epoch_us"], event["seq"], 1) for value, event in zip([20.5, 21.0, -3.25], received)]
    assert temps.values("temp") == [(event["epoch_us"] / 1e6, value)
                                    for value, event in zip([20.5, 21.0, -3.25], received)]
    assert temps.names == ["temp", "reply_ms"]
    assert len(temps.values("reply_ms")) == 3
    assert all(0 < value < 5000 for _, value in temps.values("reply_ms"))

    # The CSV is velmora-cli's, point for point.
    path = tmp_path / "temps.csv"
    temps.to_csv(path)
    with open(path, newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["time", "epoch_us", "series", "value", "connection", "frame"]
    assert [(row[2], row[3], row[1]) for row in rows[1:] if row[2] == "temp"] == [
        ("temp", text, str(event["epoch_us"])) for text, event in zip(["20.5", "21", "-3.25"], received)]

    # The bounds helper passes in bounds and names the points outside them.
    assert [point.value for point in temps.assert_within("temp", -5, 25)] == [20.5, 21.0, -3.25]
    with pytest.raises(velmora.SeriesOutOfBounds) as raised:
        temps.assert_within("temp", minimum=0)
    assert str(raised.value).startswith(
        f"series temp: 1 of 3 point(s) outside [0, inf]: -3.25 (frame {received[2]['seq']} at ")
    assert [point.value for point in raised.value.points] == [-3.25]
    with pytest.raises(velmora.SeriesOutOfBounds, match=r"^series temp: 3 point\(s\), at least 4 expected$"):
        temps.assert_within("temp", at_least=4)
    with pytest.raises(KeyError, match="no series 'pressure'"):
        temps.values("pressure")


def test_a_series_keeps_its_newest_points_and_counts_those_let_go(velmora_sim):
    with velmora.Device(velmora_sim("* => v=7\n")) as device:
        series = device.series(r"v=(?P<v>\d+)", limit=4)
        for _ in range(5):
            device.send("x")
            device.expect("^v=7$")
        # Five frames give ten points (v and reply_ms); the newest four stay.
        assert len(series) == 4
        assert series.dropped == 6
        assert "6 older let go" in repr(series)


@pytest.mark.parametrize("pattern, error", [
    (r"temp=(-?\d+)", "a series needs a named group"),
    (r"(?P<reply_ms>\d+)", "'reply_ms' is the reply times' own series"),
    (r"(?P<t>\d+", "missing closing parenthesis"),
])
def test_a_pattern_that_gives_no_series_is_refused(velmora_sim, pattern, error):
    with velmora.Device(velmora_sim("* => ok\n")) as device:
        with pytest.raises(ValueError, match=error):
            device.series(pattern)
