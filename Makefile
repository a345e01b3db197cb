# The two commands of the quick start. Each installs what is missing, configures and builds first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test bench deps build clean windows test-windows

run: build
	@scripts/install-deps.sh --run
	@scripts/run-console.sh $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

bench: build
	$(BUILD_DIR)/bench/velmora_bench --benchmark_repetitions=5
	QT_QPA_PLATFORM=offscreen $(BUILD_DIR)/bench/velmora_console_bench --benchmark_repetitions=5
	/usr/bin/python3 bench/startup.py $(BUILD_DIR)/bench/velmora_startup_probe 5
	PYTHONPATH=$(BUILD_DIR)/python /usr/bin/python3 bench/python_roundtrip.py $(BUILD_DIR)/bench/velmora_echo_device
	PYTHONPATH=$(BUILD_DIR)/python /usr/bin/python3 bench/fleet.py
	/usr/bin/python3 bench/garbage_memory.py 127.0.7.1 4e9 16 -- $(BUILD_DIR)/cli/velmora-cli --wait 30 127.0.7.1 MCU+
	PYTHONPATH=$(BUILD_DIR)/python /usr/bin/python3 bench/garbage_memory.py 127.0.7.2 4e9 16 -- \
		/usr/bin/python3 -c "import velmora, time; device = velmora.Device('127.0.7.2'); time.sleep(600)"

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j$(JOBS)

# velmora-cli.exe and velmora-device.exe, cross-built into build-windows/ with the release archive.
windows:
	@scripts/windows.sh build

# The Windows build's test suites under Wine, then its programs against the Linux ones on loopback.
test-windows: build
	@scripts/windows.sh test $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-clang build-fuzz build-windows
