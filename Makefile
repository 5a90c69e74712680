# Front door of the build. Every target says what it runs.
BUILD      ?= build
BUILD_TYPE ?= Release
JOBS       ?= $(shell nproc)
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
CMAKE_ARGS ?=
ifeq ($(WERROR),1)
CMAKE_ARGS += -DBRENVALE_WERROR=ON
endif
PORT ?= 8080
DIR  ?= .
BIND ?= 127.0.0.1

PREFIX       ?= /usr/local
FUZZ_SECONDS ?= 60

.PHONY: all configure test test-asan test-tsan run bench bench-smoke bench-libs fuzz install deb clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every target that builds first installs the Debian packages it needs that
# are missing (.ci/install-deps; nothing is asked of the archive when all are
# there).
configure:
	.ci/install-deps build
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

test: all
	.ci/install-deps test
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	.ci/install-deps test
	cmake -S . -B $(BUILD)-asan -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVALE_SANITIZE=address,undefined $(CMAKE_ARGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

# The tests labelled "tsan" in CMake (the logger, the pool, the HTTP stream,
# the server library and the end-to-end programs) under ThreadSanitizer.
test-tsan:
	.ci/install-deps test
	cmake -S . -B $(BUILD)-tsan -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVALE_SANITIZE=thread $(CMAKE_ARGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS) -L tsan

# Benchmarks side by side with other servers (installs what it needs).
bench:
	bench/peers.sh

bench-smoke:
	bench/peers.sh --smoke

# Every fuzz target for FUZZ_SECONDS seconds (clang-19 with libFuzzer).
fuzz:
	fuzz/run.sh $(FUZZ_SECONDS)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the Release build, written to build/.
deb: all
	.ci/install-deps deb
	cd $(BUILD) && cpack -G DEB

# Serves DIR (default: the current directory) on BIND and PORT with a
# keep-alive of 5 s. BIND defaults to 127.0.0.1, this machine only; BIND=::
# listens on every interface. Builds only the server binary, not the tests.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target brenvale
	$(BUILD)/brenvale -p $(PORT) -b $(BIND) -d $(DIR) -k 5

# Library micro-benchmarks (Google Benchmark).
bench-libs:
	.ci/install-deps bench
	cmake -S . -B $(BUILD)-bench -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release -DBRENVALE_BENCH=ON -DBRENVALE_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	$(BUILD)-bench/bench/regex_bench
	$(BUILD)-bench/bench/http_bench
	$(BUILD)-bench/bench/handler_bench

clean:
	rm -rf $(BUILD)
