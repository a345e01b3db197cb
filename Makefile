# The two commands of the quick start. Each installs what is missing, configures and builds first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test bench deps build clean

run: build
	@scripts/install-deps.sh --run
	@scripts/run-console.sh $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

bench: build
	$(BUILD_DIR)/bench/velmora_bench
	QT_QPA_PLATFORM=offscreen $(BUILD_DIR)/bench/velmora_console_bench
	PYTHONPATH=$(BUILD_DIR)/python /usr/bin/python3 bench/python_roundtrip.py $(BUILD_DIR)/tools/velmora-device

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j$(JOBS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
