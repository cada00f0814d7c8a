# qtvmm: top-level entry points.
#
#   make deps    install the Debian packages the project needs (as root)
#   make build   configure (when needed) and build native, linux32, win32 and native-asan
#   make test    build, then run every build's tests (and the native-tsan build's)
#   make demo    build native and run the demo tool
#   make clean   remove build/

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

BUILD ?= build
CMAKE ?= cmake
CTEST ?= ctest
GENERATOR ?= Ninja
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEMO ?= $(BUILD)/native/tools/qtvmm-demo

# Every Debian package the project needs; extend here.
PACKAGES := build-essential cmake ninja-build pkg-config \
	g++-multilib mingw-w64 wine wine32:i386 \
	googletest libbenchmark-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev \
	libcli11-dev libpcap-dev gnuplot-nox tshark doxygen clang libclang-rt-14-dev

# Builds made by `make build`, and the cache settings of every build.
BUILDS := native linux32 win32 native-asan
CONFIG_native :=
CONFIG_linux32 := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-linux32.cmake
CONFIG_win32 := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw32.cmake
CONFIG_native-asan := -DQTVMM_SANITIZER=address
CONFIG_native-tsan := -DQTVMM_SANITIZER=thread

# Sanitizer settings for the test runs. Leak checking needs ptrace, which is not there when
# the tests themselves run under a tracer.
DETECT_LEAKS := $(shell grep -qs '^TracerPid:[[:space:]]*0$$' /proc/self/status && echo 1 || echo 0)
ASAN_ENV := ASAN_OPTIONS=detect_leaks=$(DETECT_LEAKS):halt_on_error=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=report_objects=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The sanitizers' shadow memory wants a fixed address-space layout; kernels with high mmap
# randomisation break it, so their runs go without randomisation where that can be asked.
NO_ASLR := $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)

CTEST_FLAGS := --output-on-failure --no-tests=error -j $(JOBS)

ALL_BUILDS := $(BUILDS) native-tsan

.PHONY: all deps build test demo clean $(addprefix configure-,$(ALL_BUILDS)) \
	$(addprefix build-,$(ALL_BUILDS)) $(addprefix test-,$(ALL_BUILDS))

all: build

# ---- Packages ----

define DEPS_SCRIPT
missing=""
for p in $(PACKAGES); do
    status=$$(dpkg-query -W -f='$${db:Status-Status}' "$$p" 2>/dev/null || true)
    [ "$$status" = installed ] || missing="$$missing $$p"
done
if [ -z "$$missing" ]; then
    echo "deps: all packages present"
    exit 0
fi
install="apt-get install -y$$missing"
if [ "$$(id -u)" -ne 0 ]; then
    echo "deps: missing:$$missing" >&2
    echo "deps: run as root:  dpkg --add-architecture i386 && apt-get update && $$install" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -q
apt-get install -y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold$$missing
endef
export DEPS_SCRIPT

deps:
	@bash -euo pipefail -c "$$DEPS_SCRIPT"

# ---- Builds ----

# Configure only when the build directory has not been set up; ninja re-runs CMake itself
# when a CMakeLists.txt or a globbed folder changes.
$(addprefix configure-,$(ALL_BUILDS)): configure-%:
	@if [ ! -f $(BUILD)/$*/build.ninja ]; then \
	    echo "== configure $*"; \
	    $(CMAKE) -S . -B $(BUILD)/$* -G $(GENERATOR) $(CONFIG_$*); \
	fi

$(addprefix build-,$(ALL_BUILDS)): build-%: configure-%
	@echo "== build $*"
	@$(CMAKE) --build $(BUILD)/$*

build: deps
	@for b in $(BUILDS); do \
	    $(MAKE) --no-print-directory build-$$b || { echo "== make build: FAILED in build-$$b"; exit 1; }; \
	done
	@echo "== build: all builds done ($(BUILDS))"

# ---- Tests ----

# Each test-<build> builds first (a no-op when `make build` has just run).
test-native test-linux32 test-win32: test-%: build-%
	@echo "== test $*"
	@cd $(BUILD)/$* && $(CTEST) $(CTEST_FLAGS)

test-native-asan: build-native-asan
	@echo "== test native-asan"
	@cd $(BUILD)/native-asan && $(ASAN_ENV) $(NO_ASLR) $(CTEST) $(CTEST_FLAGS)

test-native-tsan: build-native-tsan
	@echo "== test native-tsan"
	@cd $(BUILD)/native-tsan && $(TSAN_ENV) $(NO_ASLR) $(CTEST) $(CTEST_FLAGS)

test: build
	@for t in $(addprefix test-,$(BUILDS)) test-native-tsan; do \
	    $(MAKE) --no-print-directory $$t || { echo "== make test: FAILED in $$t"; exit 1; }; \
	done
	@echo "== make test: all builds and tests passed ($(BUILDS) native-tsan)"

# ---- Demo ----

demo: deps
	@$(MAKE) --no-print-directory build-native
	@if [ -x $(DEMO) ]; then \
	    $(DEMO); \
	else \
	    echo "demo: $(DEMO) is not built yet (tools/ has no demo)"; \
	fi

clean:
	rm -rf $(BUILD)
