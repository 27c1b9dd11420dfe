# Front door: every target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
# Debug, Release, RelWithDebInfo or MinSizeRel. Given at every configure, so a build folder
# left configured for another type is brought back to this one instead of keeping it.
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=

.PHONY: all deps build test install demo demo-stop bench bench-lookup bench-python bench-verify \
	bench-apache \
	clean status-screenshot

all: build

deps:
	@scripts/install-deps.sh

# A cache written for another source or build folder (a build folder copied or moved)
# cannot be reconfigured in place: it is dropped and the folder configured afresh.
build: deps
	@cache=$(BUILD)/CMakeCache.txt; \
	if [ -f $$cache ] && ! { grep -qxF 'CMAKE_HOME_DIRECTORY:INTERNAL=$(CURDIR)' $$cache && \
	    grep -qxF 'CMAKE_CACHEFILE_DIR:INTERNAL=$(abspath $(BUILD))' $$cache; }; then \
	  echo "$(BUILD) was configured for another folder: configuring it afresh"; \
	  rm -rf $$cache $(BUILD)/CMakeFiles; \
	fi
	cmake -S . -B $(BUILD) -DORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# The module into Apache's folders with apxs (DESTDIR honoured), with orvane.load and
# orvane.conf in mods-available for `a2enmod orvane`.
install: build
	DESTDIR="$(DESTDIR)" scripts/install-module.sh $(BUILD)/module/mod_orvane.so

# Debian's apache2 with the module on 127.0.0.1:$(PORT), private ServerRoot in .demo/.
PORT ?= 8080
demo: build
	BUILD=$(BUILD) PORT=$(PORT) scripts/demo.sh

demo-stop:
	@scripts/demo-stop.sh

# docs/status-page.png: the status page as headless Chromium renders it in its test.
status-screenshot: build
	ORVANE_STATUS_SCREENSHOT=$(CURDIR)/docs/status-page.png \
	  ctest --test-dir $(BUILD) --output-on-failure -R '^apache\.status_page\.event$$'

# Benchmarks, never part of the tests. `make bench`: the engine and the module against
# libmaxminddb, libGeoIP and mod_geoip in one run, printed as one table of ratios and written
# into docs/benchmarks.md (see bench/run_bench.py; sizes: BENCH_IPV4, BENCH_IPV6,
# BENCH_RECORDS, BENCH_LOAD_MIB, BENCH_ADDRESSES, BENCH_SECONDS, BENCH_ROUNDS).
# `make bench-lookup`: the engine alone.
bench: deps
	scripts/install-deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target compare_bench orvane-build orvane-lookup \
	  mod_orvane orvane_python
	bench/run_bench.py --build build-bench

bench-lookup: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target lookup_bench
	build-bench/bench/lookup_bench

# The Python module and orvane-lookup --format against python3-maxminddb on DB-IP city.
bench-python: deps
	scripts/install-deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target orvane-build orvane-lookup orvane_python
	bench/python_bench.py --build build-bench

# Start-up cost on a generated 8-million-row file: read, load, verify.
bench-verify: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target verify_bench
	build-bench/bench/verify_bench

# Apache throughput with and without the module, under wrk (SECONDS per configuration).
bench-apache: build
	bench/apache_bench.py $(BUILD) $(or $(BENCH_SECONDS),10)

# Reliability (see fuzz/run.sh and scripts/ci-*.sh). SECONDS: time per fuzz target.
SECONDS ?= 10
.PHONY: fuzz sanitize asan-apache soak valgrind
fuzz: deps
	fuzz/run.sh $(SECONDS)

sanitize: deps
	scripts/ci-sanitize.sh

asan-apache: deps
	scripts/ci-asan-apache.sh

# The long runs of tests/reliability/, each in a build folder of its own (build-soak,
# build-valgrind) with only what they need built. SOAK_SECONDS (default 60) and
# SOAK_RESTARTS (50) per MPM; VALGRIND_ROUNDS (20), VALGRIND_KEEP_LOGS=DIR.
soak valgrind: deps
	cmake -S . -B build-$@ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_BENCH=OFF \
	    -DORVANE_RELIABILITY_TESTS=ON
	cmake --build build-$@ -j $(JOBS) --target mod_orvane orvane-build orvane-lookup
	ctest --test-dir build-$@ -L $@ --no-tests=error -V

# The ABI baseline of liborvane.so.1 that the test library.abi compares the library with:
# written anew when the interface grows or the SONAME is raised (docs/engine.md).
.PHONY: abi-baseline
abi-baseline: build
	abidw --no-corpus-path --no-comp-dir-path --no-show-locs \
	  --out-file tests/library/liborvane.abi $(BUILD)/engine/liborvane.so.1

# Debian packages libapache2-mod-orvane, orvane-tools, liborvane1, liborvane-dev and
# python3-orvane in build-deb/ (tests and lintian included); deb-test installs them into
# this machine, builds and runs the engine guide's examples, serves one request, purges them.
.PHONY: deb deb-test
deb:
	JOBS=$(JOBS) scripts/make-deb.sh build-deb

deb-test: deb
	scripts/deb-test.py build-deb
