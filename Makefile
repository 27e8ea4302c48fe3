# The two commands a newcomer needs:
#   make run    install what is missing, build, start the node as a double-click would
#   make test   install what is missing, build, run every test suite
# and for changes to memory handling or concurrency:
#   make test-sanitized   build the tests under SANITIZE into SAN_BUILD and run them there
BUILD ?= build
SAN_BUILD ?= build-san
SANITIZE ?= address,undefined
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# A compiler cache, when the machine has one, makes rebuilds across checkouts cheap.
ifneq ($(shell command -v ccache 2>/dev/null),)
CMAKE_FLAGS += -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
endif
# Warnings are judged by the ordinary build; sanitizers make g++ warn about code it rewrote.
SAN_CMAKE_FLAGS := $(CMAKE_FLAGS) -DKAVOR_SANITIZE=$(SANITIZE)
ifdef CI
CMAKE_FLAGS += -DKAVOR_WERROR=ON
endif

# What `make run` starts: the node, the local coordinator it may start, and the stand-in engine.
RUN_TARGETS := kavor-node kavor-coordinator kavor-test-engine

.PHONY: run test test-sanitized build build-run deps demo format clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-run: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)

run: build-run
	@scripts/run-local

test: build
	@scripts/test-all $(BUILD)

test-sanitized: deps
	@cmake -S . -B $(SAN_BUILD) -G Ninja $(SAN_CMAKE_FLAGS) > /dev/null
	@scripts/test-sanitized $(SAN_BUILD) $(JOBS)

demo: build-run
	@BUILD=$(BUILD) scripts/demo

# Lays out every C++ file as .clang-format says (Debian's clang-format 14).
format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
