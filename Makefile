# The two commands a newcomer needs:
#   make run    install what is missing, build, start the node as a double-click would
#   make test   install what is missing, build, run every test suite
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# A compiler cache, when the machine has one, makes rebuilds across checkouts cheap.
ifneq ($(shell command -v ccache 2>/dev/null),)
CMAKE_FLAGS += -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
endif
ifdef CI
CMAKE_FLAGS += -DKAVOR_WERROR=ON
endif

.PHONY: run test build deps demo clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-local

test: build
	@scripts/test-all $(BUILD)

demo: build
	@BUILD=$(BUILD) scripts/demo

clean:
	rm -rf $(BUILD)
