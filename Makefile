# qtvmm: top-level entry points.
#
#   make deps    install the Debian packages the project needs (as root)
#   make build   configure (when needed) and build native, linux32, win32 and native-asan
#   make test    build, then run every build's tests (and the native-tsan build's), a bounded
#                concurrency soak and a short run of every fuzz target
#   make fuzz    run every fuzz target FUZZ_SECONDS (default 600) and print its figures
#   make soak    run the concurrency soak SOAK_SECONDS (default 600) under the thread sanitizer
#   make demo    build native and play the simulator's built-in session (outputs in build/demo)
#   make install PREFIX=DIR   build native and install it (library, headers, CMake package,
#                pkg-config file, documents) into DIR (default /usr/local)
#   make dist    build native, linux32 and win32 and the reference, and make
#                dist/qtvmm-VERSION-<build>/ and its archive for each, and dist/SHA256SUMS
#   make deb     the Debian packages (debhelper, debian/) for amd64 and i386 into dist/, built
#                in a copy of the tree under build/deb/, then lintian --pedantic on them
#   make repro-check  make the packages twice and the release archives twice, and compare
#   make docs    the reference of the public headers (Doxygen) into build/native/docs/html
#   make bench   build the benchmarks (Release, build/bench) and run them: figures and goals
#   make format  apply .clang-format to every C and C++ file of the tree
#   make clean   remove build/

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

BUILD ?= build
CMAKE ?= cmake
CTEST ?= ctest
GENERATOR ?= Ninja
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Every Debian package the project needs; extend here.
PACKAGES := build-essential cmake ninja-build pkg-config \
	g++-multilib mingw-w64 wine wine32:i386 \
	googletest libbenchmark-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev \
	libcli11-dev libpcap-dev gnuplot-nox tshark doxygen clang clang-format libclang-rt-14-dev \
	ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavfilter-dev \
	libsdl2-dev xvfb xauth imagemagick \
	debhelper lintian dpkg-dev binutils-i686-linux-gnu man-db zip

# Builds made by `make build`, and the cache settings of every build.
BUILDS := native linux32 win32 native-asan
CONFIG_native :=
CONFIG_linux32 := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-linux32.cmake
CONFIG_win32 := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw32.cmake
CONFIG_native-asan := -DQTVMM_SANITIZER=address -DQTVMM_TOOLS=OFF
CONFIG_native-tsan := -DQTVMM_SANITIZER=thread -DQTVMM_TOOLS=OFF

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

# ---- Root and sudo ----

# Only `make deps` needs root. Under sudo (root with SUDO_USER set) a build would leave a
# root-owned build/ in the caller's checkout, so there every goal but deps, clean and install
# is refused, and install builds as the caller before it installs as root. Root without sudo
# (a CI container) builds, tests and installs the packages it lacks itself.
UID_NOW ?= $(shell id -u)
SUDO_CALLER := $(if $(filter 0,$(UID_NOW)),$(filter-out root,$(SUDO_USER)))
ifneq ($(SUDO_CALLER),)
SUDO_REFUSED := $(filter-out deps clean install,$(or $(MAKECMDGOALS),all))
ifneq ($(SUDO_REFUSED),)
$(error run `make $(SUDO_REFUSED)` as $(SUDO_CALLER), without sudo: under sudo it would leave \
a root-owned build/ in this checkout (only `sudo make deps` needs root))
endif
AS_CALLER := sudo -u $(SUDO_CALLER) env PATH="$$PATH"
endif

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
	@for t in test-format $(addprefix test-,$(BUILDS)) test-native-tsan test-soak test-fuzz; do \
	    $(MAKE) --no-print-directory $$t || { echo "== make test: FAILED in $$t"; exit 1; }; \
	done
	@echo "== make test: all builds and tests passed (format, $(BUILDS) native-tsan, soak, fuzz)"

# ---- Format ----

# Every C and C++ file of the tree (tracked or new, build output left out) in .clang-format's
# one style: `make format` rewrites them, `test-format` fails naming each file it would change.
CLANG_FORMAT ?= clang-format
FORMAT_FILES = $(shell git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' \
	2>/dev/null || find . -path ./$(BUILD) -prune -o -type f \( -name '*.c' -o -name '*.cpp' \
	-o -name '*.h' \) -print)

.PHONY: format test-format

format: deps
	@$(CLANG_FORMAT) -i $(FORMAT_FILES)
	@echo "== format: $(words $(FORMAT_FILES)) files in the tree's style"

test-format: deps
	@echo "== test format"
	@bad=""; for f in $(FORMAT_FILES); do \
	    $(CLANG_FORMAT) --dry-run -Werror "$$f" >/dev/null 2>&1 || bad="$$bad $$f"; \
	done; \
	if [ -n "$$bad" ]; then \
	    echo "== test format: not in the tree's style (run make format):$$bad" >&2; exit 1; \
	fi; \
	echo "== test format: $(words $(FORMAT_FILES)) files in the tree's style"

# ---- Fuzzing and the concurrency soak ----

# The fuzz targets need a clang build of their own (libFuzzer, address and undefined-behaviour
# sanitizers). `make fuzz` runs each target FUZZ_SECONDS; `make test` replays the seeds and
# fuzzes each target FUZZ_TEST_SECONDS. The soak runs in the thread-sanitizer build, half of the
# time with each kind of flow controller: SOAK_SECONDS for `make soak`, SOAK_TEST_SECONDS for
# `make test`.
FUZZ_DIR := $(BUILD)/fuzz
FUZZ_SECONDS ?= 600
FUZZ_TEST_SECONDS ?= 10
FUZZ_ENV := ASAN_OPTIONS=detect_leaks=$(DETECT_LEAKS):halt_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
SOAK_SECONDS ?= 600
SOAK_TEST_SECONDS ?= 20
SOAK := $(BUILD)/native-tsan/qtvmm-soak

.PHONY: fuzz soak build-fuzz test-fuzz test-soak

build-fuzz:
	@if [ ! -f $(FUZZ_DIR)/build.ninja ]; then \
	    echo "== configure fuzz"; \
	    $(CMAKE) -S . -B $(FUZZ_DIR) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	        -DQTVMM_SANITIZER=address -DQTVMM_FUZZ=ON; \
	fi
	@echo "== build fuzz"
	@$(CMAKE) --build $(FUZZ_DIR) --target qtvmm-fuzz

fuzz: deps build-fuzz
	@echo "== fuzz: $(FUZZ_SECONDS) s per target"
	@$(FUZZ_ENV) $(NO_ASLR) bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

test-fuzz: build-fuzz
	@echo "== test fuzz: seeds replayed, then $(FUZZ_TEST_SECONDS) s per target"
	@$(FUZZ_ENV) $(NO_ASLR) bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_TEST_SECONDS)

soak: deps build-native-tsan
	@echo "== soak: $(SOAK_SECONDS) s"
	@$(TSAN_ENV) $(NO_ASLR) $(SOAK) --seconds $$(( $(SOAK_SECONDS) / 2 ))
	@$(TSAN_ENV) $(NO_ASLR) $(SOAK) --seconds $$(( $(SOAK_SECONDS) / 2 )) --timing --seed 2

test-soak: build-native-tsan
	@echo "== test soak: $(SOAK_TEST_SECONDS) s"
	@$(TSAN_ENV) $(NO_ASLR) $(SOAK) --seconds $$(( $(SOAK_TEST_SECONDS) / 2 ))
	@$(TSAN_ENV) $(NO_ASLR) $(SOAK) --seconds $$(( $(SOAK_TEST_SECONDS) / 2 )) --timing --seed 2

# ---- Install, release archives, reference documentation ----

PREFIX ?= /usr/local
DIST ?= dist
DIST_BUILDS := native linux32 win32
VERSION := $(shell cat VERSION)
# The time every file of a release archive carries: the last commit's, or without git the date
# of debian/changelog's entry. The packages take debian/changelog's date (dpkg-buildpackage).
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null || \
	dpkg-parsechangelog -S Timestamp 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH

.PHONY: install dist docs deb repro-check

install:
	@$(AS_CALLER) $(MAKE) --no-print-directory BUILD=$(BUILD) build-native
	@echo "== install native into $(PREFIX)"
	@$(CMAKE) --install $(BUILD)/native --prefix "$(PREFIX)"

dist: docs $(addprefix build-,$(DIST_BUILDS))
	@echo "== dist $(VERSION): $(DIST_BUILDS)"
	@bash scripts/dist.sh --version $(VERSION) --out $(DIST) --reference $(BUILD)/native/docs/html \
	    $(foreach b,$(DIST_BUILDS),$(b)=$(BUILD)/$(b))

# The Debian packages (debian/, scripts/deb.sh): libqtvmm0, libqtvmm-dev and libqtvmm0-dbg for
# amd64 and i386, qtvmm-tools for amd64, built from a copy of the tree in $(BUILD)/deb/ (the
# checkout stays as it is; no root, no network), copied into $(DIST)/ and checked by lintian.
deb: deps
	@bash scripts/deb.sh --version $(VERSION) --out $(DIST) --work $(BUILD)/deb --jobs $(JOBS)

# Two package builds in two folders, and two release archive runs, must give the same bytes.
REPRO := $(BUILD)/repro
repro-check: deps docs $(addprefix build-,$(DIST_BUILDS))
	@rm -rf $(REPRO) && mkdir -p $(REPRO)
	@for run in one two; do \
	    bash scripts/deb.sh --version $(VERSION) --out $(REPRO)/deb-$$run \
	        --work $(REPRO)/deb-build-$$run --jobs $(JOBS) --lintian no >$(REPRO)/deb-$$run.log 2>&1 || \
	        { tail -n 40 $(REPRO)/deb-$$run.log; exit 1; }; \
	    bash scripts/dist.sh --version $(VERSION) --out $(REPRO)/dist-$$run \
	        --reference $(BUILD)/native/docs/html $(foreach b,$(DIST_BUILDS),$(b)=$(BUILD)/$(b)) \
	        >/dev/null; \
	done
	@differ=""; \
	for f in $$(cd $(REPRO)/deb-one && ls *.deb) SHA256SUMS; do \
	    case $$f in *.deb) a=deb ;; *) a=dist ;; esac; \
	    cmp -s $(REPRO)/$$a-one/$$f $(REPRO)/$$a-two/$$f || differ="$$differ $$f"; \
	done; \
	for f in $$(cd $(REPRO)/dist-one && ls qtvmm-$(VERSION)-*.tar.gz qtvmm-$(VERSION)-*.zip 2>/dev/null); do \
	    cmp -s $(REPRO)/dist-one/$$f $(REPRO)/dist-two/$$f || differ="$$differ $$f"; \
	done; \
	if [ -n "$$differ" ]; then echo "== repro-check: made twice, not the same:$$differ"; exit 1; fi; \
	echo "== repro-check: packages and release archives made twice are the same" \
	    "($$(ls $(REPRO)/deb-one/*.deb $(REPRO)/dist-one/qtvmm-$(VERSION)-* -d | grep -c -E '\.(deb|gz|zip)$$') files)"

docs: configure-native
	@echo "== docs"
	@$(CMAKE) --build $(BUILD)/native --target docs

# ---- Benchmarks ----

# A Release build of its own (build/native is RelWithDebInfo); never part of `make test`.
# BENCH_ARGS passes Google Benchmark flags, e.g. BENCH_ARGS=--benchmark_filter=upstream.
BENCH_DIR := $(BUILD)/bench
BENCH_ARGS ?=

.PHONY: bench

bench: deps
	@if [ ! -f $(BENCH_DIR)/build.ninja ]; then \
	    echo "== configure bench"; \
	    $(CMAKE) -S . -B $(BENCH_DIR) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release; \
	fi
	@echo "== build bench"
	@$(CMAKE) --build $(BENCH_DIR) --target qtvmm_bench
	@echo "== run bench"
	@$(BENCH_DIR)/bench/qtvmm_bench $(BENCH_ARGS)
	@echo "== real media: decoded through the driver against decoded directly"
	@$(CMAKE) --build $(BENCH_DIR) --target qtvmm_play_bench
	@bash tools/play/bench_clips.sh $(BENCH_DIR)/media
	@$(BENCH_DIR)/tools/qtvmm_play_bench --video $(BENCH_DIR)/media/video-1080p.mp4 \
	    --audio $(BENCH_DIR)/media/audio.m4a
	@echo "== real media over a link: startup and stalls from 0.8x to 2x the clip's bitrate"
	@$(CMAKE) --build $(BENCH_DIR) --target qtvmm-play
	@bash tools/play/link_sweep.sh $(BENCH_DIR)/tools/qtvmm-play $(BENCH_DIR)/media/sweep-720p.mp4 \
	    $(BENCH_DIR)/link-sweep

# ---- Demo ----

demo: deps
	@$(MAKE) --no-print-directory build-native
	@mkdir -p $(BUILD)/demo
	@$(BUILD)/native/tools/qtvmm-sim --plot $(BUILD)/demo/timeline.png \
	    --timeline $(BUILD)/demo/timeline.csv --capture $(BUILD)/demo/session.pcap \
	    --json $(BUILD)/demo/summary.json
	@echo "demo: plot, timeline, capture and summary written to $(BUILD)/demo/"
	@echo "demo: a real clip (H.264 + AAC, made with ffmpeg) played through the driver"
	@ffmpeg -hide_banner -nostdin -loglevel error -y \
	    -f lavfi -i testsrc2=size=640x360:rate=25:duration=4 \
	    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -map 0:v -map 1:a \
	    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 96k $(BUILD)/demo/clip.mp4
	@$(BUILD)/native/tools/qtvmm-play $(BUILD)/demo/clip.mp4 --headless --fast --check \
	    --out $(BUILD)/demo/media --json $(BUILD)/demo/media.json | tee $(BUILD)/demo/media.txt
	@sed -n 's/^verdict: //p' $(BUILD)/demo/media.txt >$(BUILD)/demo/media-verdict.txt
	@echo "demo: the clip's check: $$(cat $(BUILD)/demo/media-verdict.txt); contact sheet" \
	    "media/video-0.png, sound media/audio-0.wav, media.json and media-verdict.txt in $(BUILD)/demo/"

clean:
	rm -rf $(BUILD)
