"""Start-up time and memory of the console against a minimal Qt 6 dialog, both shown once and painted on
Qt's offscreen platform, measured in this run: wall time from start to exit, and the peak resident
memory. Goals: time within 1.15x, memory within 1.1x of the minimal dialog (the median over the rounds;
each round compares the medians of several launches of each, alternated); a miss fails the run unless
VELMORA_BENCH_GATE=stable.

usage: python3 bench/startup.py build/bench/velmora_startup_probe [RUNS]
"""

import os
import statistics
import subprocess
import sys
import time

GOALS = {"time": 1.15, "memory": 1.1}


def measure(probe: str, kind: str):
    environment = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    start = time.perf_counter()
    process = subprocess.Popen([probe, kind], env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit(f"{probe} {kind} failed with status {status}")
    return elapsed, usage.ru_maxrss  # seconds, kilobytes


# Launches of each per round: one start-up is 15-20 ms, which a scheduler hiccup moves by a third, so a
# round compares the medians of several launches of each, alternated.
LAUNCHES_PER_ROUND = 9


def main() -> int:
    probe = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    measure(probe, "minimal")  # warm the file cache for both
    measure(probe, "console")
    ratios = {"time": [], "memory": []}
    for round_number in range(runs):
        launches = {"minimal": [], "console": []}
        for launch in range(LAUNCHES_PER_ROUND):
            order = ["minimal", "console"] if (launch + round_number) % 2 == 0 else ["console", "minimal"]
            for kind in order:
                launches[kind].append(measure(probe, kind))
        minimal = [statistics.median(value[i] for value in launches["minimal"]) for i in range(2)]
        console = [statistics.median(value[i] for value in launches["console"]) for i in range(2)]
        ratios["time"].append(console[0] / minimal[0])
        ratios["memory"].append(console[1] / minimal[1])
        print(f"  minimal {minimal[0] * 1000:6.1f} ms {minimal[1] / 1024:6.1f} MB   "
              f"console {console[0] * 1000:6.1f} ms {console[1] / 1024:6.1f} MB   (medians of {LAUNCHES_PER_ROUND})")
    missed = False
    for name, values in ratios.items():
        median = statistics.median(values)
        verdict = "ok" if median <= GOALS[name] else "MISSED"
        missed = missed or verdict == "MISSED"
        print(f"start-up {name}, console / minimal dialog = {min(values):.2f} {median:.2f} {max(values):.2f} "
              f"(min median max; goal <= {GOALS[name]}) {verdict}")
    # A loaded machine moves start-up times by half: CI reports them (VELMORA_BENCH_GATE=stable).
    return 1 if missed and os.environ.get("VELMORA_BENCH_GATE") != "stable" else 0


if __name__ == "__main__":
    sys.exit(main())
