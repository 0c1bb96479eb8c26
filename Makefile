# The README's two commands: `make demo` and `make test`. Both do the whole set-up first and
# keep the build's own output short, so that what one reads is the tool's output and the tests'.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all deps configure build install test demo clean

all: install

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) --log-level=WARNING $(CMAKE_ARGS)

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

install: build
	@cmake --install $(BUILD_DIR) >/dev/null

test: install
	@ctest --preset $(PRESET) -j $(JOBS) --progress

demo: install
	@./scripts/demo.sh $(BUILD_DIR)

clean:
	rm -rf build
