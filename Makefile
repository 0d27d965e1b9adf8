# zul-vell: `make run`, `make test`, `make bench`, `make crash`, `make soak`. Each installs what is missing first.
SHELL := /bin/bash
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= 2

.PHONY: all deps build run test bench crash soak clean

all: build

deps:
	@./scripts/install-deps.sh

# Configures once (or when CMAKE_FLAGS are given); after that the build reruns CMake itself
# when a CMakeLists.txt changes.
build: deps
	@if [ ! -f $(BUILD)/build.ninja ] || [ -n "$(CMAKE_FLAGS)" ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null; fi
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	@BUILD=$(BUILD) ./scripts/dev-run.sh

test: build
	@ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure --timeout 600 | grep -v -E '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)'; exit $${PIPESTATUS[0]}

# The long form of the crash test: 50 rounds of writes over NATS ended by SIGKILL.
crash: build
	@VELL_CRASH_ROUNDS=50 ctest --test-dir $(BUILD) -R CrashTest --output-on-failure --timeout 1800

# The long form of the soak test: three minutes of mixed MCP, A2A and NATS traffic.
soak: build
	@SOAK_SECONDS=180 ctest --test-dir $(BUILD) -R e2e_soak --output-on-failure --timeout 900

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD)
