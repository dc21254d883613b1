# Front door: `make run` opens the built-in guest's console, `make test` runs
# the whole suite.  Everything else is a convenience around CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CMAKE_FLAGS ?=

.PHONY: all build run test asan tsan fuzz bench install package clean linux-test stress

all: build

# What scripts/install-deps.sh makes sure of before configuring.
DEPS ?= build

# Configuring every time is cheap and picks up packages installed since.
build:
	scripts/install-deps.sh $(DEPS)
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tools/nimbrava-run

test:
	$(MAKE) build DEPS=test CMAKE_FLAGS="$(CMAKE_FLAGS) -DNIMBRAVA_REQUIRE_TESTS=ON -DNIMBRAVA_WERROR=ON"
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE stress

# The console under load: a CPU hog on every core while many machines run
# (tests/stress/console_stress.py).  Alone, since it loads the whole host;
# with the test kernel from `make linux-test`, Linux shells take a paste too.
stress:
	$(MAKE) build DEPS=test CMAKE_FLAGS="$(CMAKE_FLAGS) -DNIMBRAVA_REQUIRE_TESTS=ON -DNIMBRAVA_WERROR=ON"
	ctest --test-dir $(BUILD) --output-on-failure -L stress --no-tests=error

asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DNIMBRAVA_SANITIZE=address,undefined"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DNIMBRAVA_SANITIZE=thread"

clean:
	rm -rf build build-*

FUZZ_SECONDS ?= 30
fuzz:
	cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DNIMBRAVA_BUILD_FUZZERS=ON -DNIMBRAVA_BUILD_TESTS=OFF -DNIMBRAVA_SANITIZE=address,undefined \
	  -DNIMBRAVA_WERROR=ON
	cmake --build build-fuzz -j $(JOBS)
	fuzz/run_all.sh build-fuzz $(FUZZ_SECONDS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	cd $(BUILD) && cpack -G DEB

# Debian's own kernels (the newest linux-image-6.1.0-N-FLAVOUR the package
# lists name), fetched once each into $(DEBIAN_OUT).
DEBIAN_OUT = $(BUILD)/debian-kernels

bench: build
	$(BUILD)/bench/nimbrava-bench
	tests/hide_kvm.sh $(BUILD)/bench/nimbrava-bench || test $$? -eq 77
	$(BUILD)/bench/nimbrava-bench-system-cpu $(BUILD)/linux/bzImage $(BUILD)/linux/initramfs.cpio.gz \
	  $$(for flavour in amd64 cloud-amd64; do \
	       kernel=$$(tests/linux/fetch_debian_kernel.sh $(DEBIAN_OUT) $$flavour) && \
	       echo $$kernel:$$(tests/linux/build_initramfs.sh $(LINUX_OUT) $$(dirname $$kernel)/modules | tail -n 1); \
	     done)
	$(BUILD)/bench/nimbrava-bench-disk

# A real Linux 6.1 kernel built from Debian's source package (cached in
# $(BUILD)/linux), booted with nimbrava-run from a busybox initramfs: on the
# system interpreter everywhere, and on KVM where it is usable.  Then
# Debian's cloud kernel as Debian ships it, on the system interpreter: its
# plain paths through nimbrava-run, with its own virtio modules in the
# initramfs and a disk, its mitigated ones (the CPU model made to
# speculate) through linux.debian_mitigated; skipped with a message where
# the package archive cannot be reached.
LINUX_OUT = $(BUILD)/linux
linux-test:
	$(MAKE) build DEPS=ci
	JOBS=$(JOBS) tests/linux/build_kernel.sh $(LINUX_OUT)
	tests/linux/build_initramfs.sh $(LINUX_OUT)
	python3 tests/linux/boot_linux.py $(BUILD)/tools/nimbrava-run $(LINUX_OUT)/bzImage $(LINUX_OUT)/initramfs.cpio.gz
	ctest --test-dir $(BUILD) -R '^python\.linux_shell$$' --output-on-failure --no-tests=error
	@if kernel=$$(tests/linux/fetch_debian_kernel.sh $(DEBIAN_OUT) cloud-amd64); then \
	  set -x; \
	  initrd=$$(tests/linux/build_initramfs.sh $(LINUX_OUT) $$(dirname $$kernel)/modules | tail -n 1) && \
	  python3 tests/linux/boot_linux.py --debian $${kernel##*/vmlinuz-} $(BUILD)/tools/nimbrava-run $$kernel \
	    $$initrd && \
	  NIMBRAVA_DEBIAN_KERNEL=$$(realpath $$kernel) NIMBRAVA_DEBIAN_INITRD=$(abspath $(LINUX_OUT)/initramfs.cpio.gz) \
	    ctest --test-dir $(BUILD) -R '^linux\.debian_mitigated$$' --output-on-failure --no-tests=error; \
	else \
	  echo "linux-test: Debian's kernel not booted: it could not be fetched (above)"; \
	fi
