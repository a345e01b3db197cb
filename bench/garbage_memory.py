"""Memory of a front end while a device sends nothing but garbage: a loopback device that accepts one
connection and sends BYTES of bytes that never make a frame, while the front end's resident memory is
sampled. Goal: the peak stays within the record's byte budget plus 50 MB over what the front end held
when it connected (a GUI's own tens of megabytes are not the record's), and memory stops growing (the
last quarter of the run peaks no higher than the first half plus 10 MB).

usage: python3 bench/garbage_memory.py [--process NAME] [--keys KEYS] ADDRESS BYTES BUDGET_MB -- PROGRAM [ARGS...]

PROGRAM is started with its arguments and must connect to ADDRESS:8899 by itself; the pid measured is
PROGRAM's, or with --process NAME the newest process of that name (velmora.exe under Wine). With
--keys "KEYS" xdotool types KEYS into the window named velmora once it shows (the console's connect).
"""

import argparse
import os
import socket
import subprocess
import sys
import threading
import time

CHUNK = bytes(range(1, 250)) * 263  # no frame magic in it, about 64 KiB


def rss_kb(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def newest(name: str) -> int:
    found = subprocess.run(["pgrep", "-n", "-x", name], capture_output=True, text=True).stdout.split()
    return int(found[0]) if found else 0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("bytes", type=float)
    parser.add_argument("budget_mb", type=float)
    parser.add_argument("--process")
    parser.add_argument("--keys")
    parser.add_argument("program", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    program = options.program[1:] if options.program[:1] == ["--"] else options.program

    listener = socket.create_server((options.address, 8899))
    listener.settimeout(60)
    sent = [0]
    baseline = [0.0]
    done = threading.Event()
    measured = []  # the pid, once known

    def serve():
        connection, _ = listener.accept()
        with connection:
            baseline[0] = rss_kb(measured[0]) / 1024 if measured else 0.0
            while sent[0] < options.bytes:
                connection.sendall(CHUNK)
                sent[0] += len(CHUNK)
            done.set()
            time.sleep(2)  # the front end reads the last bytes while connected

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    process = subprocess.Popen(program, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not options.process:
        measured.append(process.pid)
    if options.keys:
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^velmora$"],
                                capture_output=True, text=True, timeout=60).stdout.split()[0]
        time.sleep(1)
        if options.process:
            measured.append(newest(options.process))
        subprocess.run(["xdotool", "windowfocus", "--sync", window], timeout=10)
        subprocess.run(["xdotool", "key", "--delay", "100", *options.keys.split()], timeout=10)
    samples = []
    start = time.monotonic()
    while not done.is_set() and time.monotonic() - start < 600:
        pid = newest(options.process) if options.process else process.pid
        samples.append((time.monotonic() - start, sent[0], rss_kb(pid) / 1024))
        time.sleep(0.2)
    pid = newest(options.process) if options.process else process.pid
    samples.append((time.monotonic() - start, sent[0], rss_kb(pid) / 1024))
    process.kill()
    process.wait()
    if options.process:
        subprocess.run(["pkill", "-x", options.process])
    if not done.is_set():
        print(f"only {sent[0] / 2**20:.0f} MiB read in 600 s")
        return 1
    elapsed = samples[-1][0]
    peak = max(mb for _, _, mb in samples)
    half = max((mb for t, _, mb in samples if t <= elapsed / 2), default=0)
    last = max((mb for t, _, mb in samples if t >= elapsed * 3 / 4), default=0)
    for t, bytes_sent, mb in samples[:: max(1, len(samples) // 12)]:
        print(f"  {t:6.1f} s {bytes_sent / 2**20:7.0f} MiB sent {mb:7.1f} MB resident")
    goal = baseline[0] + options.budget_mb + 50
    flat = last <= half + 10
    verdict = "met" if peak <= goal and flat else "MISSED"
    print(f"garbage {sent[0] / 2**20:.0f} MiB in {elapsed:.1f} s: connected at {baseline[0]:.1f} MB, "
          f"peak {peak:.1f} MB (goal <= {goal:.0f}), first half {half:.1f} MB, last quarter {last:.1f} MB: "
          f"{verdict}")
    return 0 if verdict == "met" else 1


if __name__ == "__main__":
    sys.exit(main())
