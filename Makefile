# Top-level driver: installs dependencies, configures CMake once, builds and tests.
BUILD ?= build
JOBS ?= $(shell nproc)
KERNEL ?=
CMAKE_ARGS ?=
APPEND ?= earlyprintk=ttyS0,115200

.PHONY: all deps configure qemu check clean bench

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@bash tools/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ] || [ "$(KERNEL)" != "$$(cat $(BUILD)/.kernel 2>/dev/null)" ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DBOOT_KERNEL="$(KERNEL)" $(CMAKE_ARGS) && echo "$(KERNEL)" > $(BUILD)/.kernel; fi

qemu: all
	tests/qemu/boot $${ROAD:-loader64} --console --image $(BUILD)/bootimage $(if $(APPEND),--append "$(APPEND)")

check: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
bench: all
	cmake --build $(BUILD) --target bench
