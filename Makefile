# The commands users type. Every target installs the Debian packages it needs
# (only when one is missing), then configures and builds with CMake and Ninja.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
PORT  ?= 8080
FUZZ_SECONDS ?= 20

DEPS_BUILD := build-essential cmake ninja-build ccache pkg-config libsqlite3-dev zlib1g-dev libssl-dev libicu-dev libdw-dev \
              libgtk-3-dev fonts-liberation
# Debian's npm only where no npm command exists: some nodejs builds bring their own.
NPM_DEP    := $(if $(shell command -v npm 2>/dev/null),,npm)
DEPS_TEST  := $(DEPS_BUILD) libgtest-dev libgmock-dev curl openssl chromium sqlite3 nodejs $(NPM_DEP) \
              libkrb5-dev krb5-kdc krb5-admin-server krb5-user xvfb x11-apps
DEPS_BENCH := $(DEPS_BUILD) libbenchmark-dev rapidjson-dev libsimdjson-dev liblz4-dev libspdlog-dev libmstch-dev wrk nginx-light gnuplot-nox
DEPS_FUZZ  := $(DEPS_BUILD) clang libclang-rt-14-dev

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
CMAKE_CONFIGURE = cmake -S . -G Ninja -Wno-dev

# install-deps PACKAGES: apt-get only what dpkg does not report as installed.
define install-deps
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
endef

.PHONY: all deps build build-run test check bench fuzz run clean

all: build

build:
	$(call install-deps,$(DEPS_TEST))
	$(CMAKE_CONFIGURE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABRIX_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)

# What starting a server needs: the build packages only, and no tests.
build-run:
	$(call install-deps,$(DEPS_BUILD))
	$(CMAKE_CONFIGURE) -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABRIX_TESTS=OFF >/dev/null
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

check:
	$(call install-deps,$(DEPS_TEST))
	$(CMAKE_CONFIGURE) -B build-check -DCMAKE_BUILD_TYPE=Debug -DTABRIX_SANITIZE=ON >/dev/null
	cmake --build build-check -j $(JOBS)
	cd build-check && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

bench:
	$(call install-deps,$(DEPS_BENCH))
	$(CMAKE_CONFIGURE) -B build-bench -DCMAKE_BUILD_TYPE=Release -DTABRIX_BENCH=ON -DTABRIX_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	@rm -f build-bench/bench.log
	@for b in build-bench/bin/bench_*; do echo "== $$b"; bash -o pipefail -c "$$b --benchmark_min_time=0.2 | tee -a build-bench/bench.log" || exit 1; done
	@for s in bench/*.sh; do [ -x "$$s" ] || continue; echo "== $$s"; bash -o pipefail -c "$$s build-bench | tee -a build-bench/bench.log" || exit 1; done
	@bench/report/ratio_report.sh build-bench

fuzz:
	$(call install-deps,$(DEPS_FUZZ))
	CC=clang CXX=clang++ $(CMAKE_CONFIGURE) -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTABRIX_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	@for f in build-fuzz/bin/fuzz_*; do echo "== $$f"; mkdir -p build-fuzz/corpus/$$(basename $$f); \
	  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $$f -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -artifact_prefix=build-fuzz/ build-fuzz/corpus/$$(basename $$f) \
	    $$( [ -d fuzz/corpus/$$(basename $$f) ] && echo fuzz/corpus/$$(basename $$f) ) || exit 1; done

run: build-run
	@if [ -x build/bin/GridServer ]; then exec build/bin/GridServer --port $(PORT); \
	elif [ -x build/bin/ExampleServer ]; then exec build/bin/ExampleServer --port $(PORT); \
	else echo "Built everything; no server program exists yet (build/bin/ExampleServer will be started here)."; fi

clean:
	rm -rf build build-check build-bench build-fuzz
