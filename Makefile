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

.PHONY: all configure test run bench-libs clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Serves DIR (default: the current directory) on PORT with a keep-alive of 5 s.
run: all
	$(BUILD)/brenvale -p $(PORT) -d $(DIR) -k 5

# Library micro-benchmarks (Google Benchmark).
bench-libs:
	cmake -S . -B $(BUILD)-bench -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release -DBRENVALE_BENCH=ON -DBRENVALE_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	$(BUILD)-bench/bench/regex_bench

clean:
	rm -rf $(BUILD)
