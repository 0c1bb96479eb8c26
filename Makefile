# The README's two commands: `make demo` and `make test`. Both do the whole set-up first and
# keep the build's own output short, so that what one reads is the tool's output and the tests'.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all deps configure build install test demo package clean

all: install

deps:
	@./scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) --log-level=WARNING $(CMAKE_ARGS)

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

install: build
	@if [ "$(PRESET)" = package ]; then echo "the package preset installs into /usr: use make package"; exit 1; fi
	@cmake --install $(BUILD_DIR) >/dev/null

test: install
	@ctest --preset $(PRESET) -j $(JOBS) --progress

demo: install
	@./scripts/demo.sh $(BUILD_DIR)

# The two Debian packages in build/package/packages/: built for prefix /usr without the tests
# (preset `package`), then packed by CPack from the build; nothing is installed on this machine.
package: deps
	@cmake --preset package --log-level=WARNING $(CMAKE_ARGS)
	@cmake --build --preset package -j $(JOBS)
	@rm -rf build/package/packages
	@cd build/package && cpack --config CPackConfig.cmake >cpack.log || { cat cpack.log; exit 1; }
	@ls -1 build/package/packages/*.deb

clean:
	rm -rf build
