# The two commands of the quick start. Each installs what it is missing, configures when the build has
# not been configured for it (or CMAKE_FLAGS changed) and builds what it needs.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test bench deps build build-console clean windows test-windows

# The console and the demo device only: no tests, benchmarks, Python module or man pages, so nothing
# of the test tools is needed. A build already configured for everything stays as it is.
run:
	@scripts/install-deps.sh run
	@scripts/configure.sh $(BUILD_DIR) console $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j$(JOBS) --target velmora velmora-device
	@scripts/run-console.sh $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

bench: build
	@scripts/bench.sh $(BUILD_DIR)

deps:
	@scripts/install-deps.sh test

build: deps
	@scripts/configure.sh $(BUILD_DIR) all $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j$(JOBS)

# velmora-cli.exe and velmora-device.exe, cross-built into build-windows/ with the release archive.
windows:
	@scripts/windows.sh build

# The Windows build's test suites under Wine, then its programs against the Linux ones on loopback.
test-windows: build
	@scripts/windows.sh test $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-clang build-fuzz build-windows
