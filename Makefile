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
	@scripts/bench.sh $(BUILD_DIR)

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
