#!/usr/bin/env bash
# Configures BUILD_DIR for what a command needs, and only when it is not configured for that already:
#   scripts/configure.sh BUILD_DIR console [CMAKE_FLAGS...]   the console and the demo device
#   scripts/configure.sh BUILD_DIR all [CMAKE_FLAGS...]       everything, with tests and benchmarks
# A build configured for everything serves the console too. Once configured, CMake's own build step
# re-runs the configuration when a CMakeLists.txt changes; here it runs again only when the part asked
# for or the extra flags differ from the last time.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1
part=$2
shift 2
case "$part" in
console) options=(-DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF -DVELMORA_PYTHON=OFF -DVELMORA_PACKAGE_DOCS=OFF) ;;
all) options=(-DVELMORA_TESTS=ON -DVELMORA_BENCH=ON -DVELMORA_PYTHON=ON -DVELMORA_PACKAGE_DOCS=ON) ;;
*)
    echo "usage: scripts/configure.sh BUILD_DIR console | all [CMAKE_FLAGS...]" >&2
    exit 2
    ;;
esac
stamp="$build_dir/velmora-configured"
flags="flags: $*"
if [ -f "$build_dir/build.ninja" ] && [ -f "$stamp" ] && [ "$(sed -n 2p "$stamp")" = "$flags" ]; then
    configured=$(sed -n 1p "$stamp")
    if [ "$configured" = "all" ] || [ "$configured" = "$part" ]; then
        exit 0
    fi
fi
cmake -S . -B "$build_dir" -G Ninja "${options[@]}" "$@"
printf '%s\n%s\n' "$part" "$flags" >"$stamp"
