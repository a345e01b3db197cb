"""Learning a script from captures of two sizes: what velmora-device --learn costs as a capture grows.
Each capture is one long conversation (pcap, Ethernet, TCP segments with a retransmission now and
then): 40 commands asked in turn, each with its own answer, one that counts up (its answers in turn
reach the script's cap) and a frame every 100 ms on a schedule. The large capture is SCALE times the
small one. Runs alternate small and large, five of each; the figures are medians.

Goals: memory is bounded by the script, not the capture (the large capture's peak resident memory is at
most the small one's plus 8 MB), and learning time grows no faster than the capture (the large one's
time per megabyte, CPU and wall, is at most 1.5 times the small one's).

usage: python3 bench/learn_scaling.py VELMORA_DEVICE [SMALL_MB [SCALE]]
"""

import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

FRAME_MAGIC = bytes.fromhex("18961820")


def frame(payload: bytes) -> bytes:
    header = FRAME_MAGIC + struct.pack("<II", len(payload), sum(payload)) + bytes(8)
    return header + payload


def ip_packet(source: int, destination: int, sport: int, dport: int, sequence: int, flags: int,
              payload: bytes) -> bytes:
    tcp = struct.pack(">HHIIBBHHH", sport, dport, sequence & 0xFFFFFFFF, 0, 5 << 4, flags, 65535, 0, 0) + payload
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0,
                     source.to_bytes(4, "big"), destination.to_bytes(4, "big"))
    return bytes(12) + b"\x08\x00" + ip + tcp  # an Ethernet frame


def write_capture(path: str, megabytes: float) -> None:
    client, device = 0x0A000002, 0x0A000007
    commands = [f"read sensor {n}".encode() for n in range(40)]
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        now = 1_700_000_000_000_000
        seq = {True: 1000, False: 5000}  # by side: True the console's

        def packet(from_console: bool, flags: int, payload: bytes = b"") -> None:
            data = ip_packet(client if from_console else device, device if from_console else client,
                             50000 if from_console else 8899, 8899 if from_console else 50000,
                             seq[from_console], flags, payload)
            out.write(struct.pack("<IIII", now // 1_000_000, now % 1_000_000, len(data), len(data)) + data)
            seq[from_console] += len(payload) + (1 if flags & 0x03 else 0)

        packet(True, 0x02)
        packet(False, 0x12)
        turn = 0
        next_tick = now + 100_000
        ticks = 0
        def ticks_until(until: int) -> None:
            # The schedule's frames at their own times, whatever the console is doing.
            nonlocal now, next_tick, ticks
            while next_tick <= until:
                now = next_tick
                ticks += 1
                packet(False, 0x18, frame(b"tick %d" % ticks))
                next_tick += 100_000
            now = until

        while out.tell() < megabytes * 1e6:
            command = commands[turn % len(commands)] if turn % 41 else b"count"
            packet(True, 0x18, frame(command))
            if turn % 97 == 0:  # the same segment again, as a lossy network shows it
                seq[True] -= len(command) + 20
                packet(True, 0x18, frame(command))
            ticks_until(now + 150)
            answer = b"n=%d" % turn if command == b"count" else command.replace(b"read", b"value") + b"=21.5"
            packet(False, 0x18, frame(answer))
            ticks_until(now + 850 + (turn * 7919) % 300)
            turn += 1


def learn(device: str, capture: str, script: str):
    """Wall seconds, CPU seconds and peak resident kilobytes of one --learn."""
    start = time.monotonic()
    process = subprocess.Popen([device, "--learn", capture, "-o", script], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        raise SystemExit(f"velmora-device --learn failed: {process.stderr.read().decode()}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main() -> int:
    device = sys.argv[1]
    small_mb = float(sys.argv[2]) if len(sys.argv) > 2 else 8
    scale = float(sys.argv[3]) if len(sys.argv) > 3 else 8
    with tempfile.TemporaryDirectory() as folder:
        sizes = {"small": small_mb, "large": small_mb * scale}
        paths = {name: os.path.join(folder, f"{name}.pcap") for name in sizes}
        for name, megabytes in sizes.items():
            write_capture(paths[name], megabytes)
        runs = {name: [] for name in sizes}
        for _ in range(5):
            for name in sizes:
                runs[name].append(learn(device, paths[name], os.path.join(folder, f"{name}.txt")))
        real_mb = {name: os.path.getsize(paths[name]) / 1e6 for name in sizes}
        median = {name: [statistics.median(run[i] for run in runs[name]) for i in range(3)] for name in sizes}
        for name in sizes:
            wall, cpu, rss = median[name]
            print(f"learn {name}: {real_mb[name]:.0f} MB capture, {wall:.3f} s wall ({real_mb[name] / wall:.0f} MB/s), "
                  f"{cpu:.3f} s CPU, peak {rss / 1024:.1f} MB resident")
        with open(paths["small"].replace(".pcap", ".txt"), encoding="utf-8") as script:
            rules = [line for line in script if line.strip() and not line.startswith("#")]
        ok = True
        growth = (median["large"][2] - median["small"][2]) / 1024
        print(f"learn: peak memory grows {growth:+.1f} MB from a {real_mb['small']:.0f} MB capture to a "
              f"{real_mb['large']:.0f} MB one (goal: at most +8 MB); the script has {len(rules)} rules")
        if growth > 8:
            print("MISSED: learning memory grows with the capture")
            ok = False
        for index, what in ((0, "wall"), (1, "CPU")):
            ratio = (median["large"][index] / real_mb["large"]) / (median["small"][index] / real_mb["small"])
            print(f"learn: {what} time per MB, large against small: {ratio:.2f}x (goal: at most 1.5x)")
            if ratio > 1.5:
                print(f"MISSED: learning {what} time grows faster than the capture")
                ok = False
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
