#!/usr/bin/env bash
# make bench: every benchmark program in turn, each run to its end even when one before missed a goal,
# with the machine's load before and after (the README's table says what it was measured under). The
# run fails when any goal was missed. A copy of the output goes to BUILD_DIR/bench.log.
set -u
build=${1:-build}
log="$build/bench.log"
status=0
run() {
    echo "=== $*"
    "$@" || status=1
}
exec > >(tee "$log") 2>&1
{
    echo "load before: $(cat /proc/loadavg) on $(nproc) cores"
    run "$build/bench/velmora_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
    run env QT_QPA_PLATFORM=offscreen "$build/bench/velmora_console_bench" --benchmark_repetitions=5 \
        --benchmark_enable_random_interleaving=true
    # The plot on a display that paints: Xvfb on a free display number, gone with the run.
    run xvfb-run -a -s "-screen 0 1600x900x24 -nolisten tcp" env QT_QPA_PLATFORM=xcb "$build/bench/velmora_plot_bench" \
        --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
    run /usr/bin/python3 bench/startup.py "$build/bench/velmora_startup_probe" 5
    run env PYTHONPATH="$build/python" /usr/bin/python3 bench/python_roundtrip.py "$build/bench/velmora_echo_device"
    run env PYTHONPATH="$build/python" /usr/bin/python3 bench/fleet.py
    run /usr/bin/python3 bench/garbage_memory.py 127.0.7.1 4e9 16 -- "$build/cli/velmora-cli" --wait 30 127.0.7.1 MCU+
    run env PYTHONPATH="$build/python" /usr/bin/python3 bench/garbage_memory.py 127.0.7.2 4e9 16 -- \
        /usr/bin/python3 -c "import velmora, time; device = velmora.Device('127.0.7.2'); time.sleep(600)"
    run /usr/bin/python3 bench/learn_scaling.py "$build/tools/velmora-device" 16 8
    echo "load after: $(cat /proc/loadavg) on $(nproc) cores"
    [ "$status" -eq 0 ] && echo "bench: every goal met" || echo "bench: goals missed (MISSED above)"
}
exit $status
