# make run   : install what is missing, build, serve the hub and the dashboard in web/ on :6001
#              (extra options: ARGS=..., which may name another --web)
# make test  : install what is missing, build (Release, ASan+UBSan, libFuzzer), run every suite and a short fuzz run
# make build : build build/hub (Release) only
# make fuzz  : build the libFuzzer targets with clang into build-fuzz/
# make fuzz-long : run every fuzz target for FUZZ_SECONDS (default 3600) each, two at a time
# make bench : the hub beside the bare Beast and Node relays, into bench/RESULTS.md
#              (about 10 minutes; one scenario: scripts/bench.sh relay|rate|storm|idle)
JOBS ?= $(shell nproc)
ARGS ?=
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_SECONDS ?= 3600
CMAKE_FLAGS ?=

.PHONY: run test build build-asan deps test-release test-asan test-fuzz fuzz fuzz-long bench clean

deps:
	@bash scripts/install-deps.sh

build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHUB_SANITIZE=ON -DHUB_BENCH=OFF $(CMAKE_FLAGS)

build-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)

run: build
	./build/hub --web web $(ARGS)

test-release: build
	ctest --test-dir build --output-on-failure -j $(JOBS) --repeat until-pass:2

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) --repeat until-pass:2

# Every target fuzzed briefly from its corpus: a fuzz build that no longer
# compiles, or a shallow crash, fails the run.
test-fuzz: fuzz
	bash scripts/fuzz-run.sh build-fuzz $(FUZZ_SMOKE_SECONDS)

test: test-release test-asan test-fuzz

fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DHUB_FUZZ=ON -DHUB_TESTS=OFF -DHUB_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function" $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)

fuzz-long: fuzz
	bash scripts/fuzz-run.sh build-fuzz $(FUZZ_SECONDS)

bench: deps
	bash scripts/bench.sh

clean:
	rm -rf build build-asan build-fuzz
