# make run   : install what is missing, build, serve the hub and the dashboard in web/ on :6001
#              (extra options: ARGS=..., which may name another --web)
# make test  : install what is missing, build (Release with g++; ASan+UBSan with clang, the same tree
#              holding the libFuzzer targets), run every suite and a short fuzz run, and the suites
#              where threads meet under ThreadSanitizer; prints each stage's time at the end
# make build : build build/hub (Release) only; like make run, it installs only what building and running need
# make fuzz  : build the libFuzzer targets with clang, in the sanitizer tree build-asan/
# make fuzz-long : run every fuzz target for FUZZ_SECONDS (default 3600) each, two at a time
#                  (from an optimised tree of its own, build-fuzz/)
# make format : rewrite the C++ sources in the house style (.clang-format)
# make bench : the hub beside the bare Beast and Node relays, into bench/RESULTS.md
#              (about 10 minutes; one scenario: scripts/bench.sh relay|rate|storm|idle),
#              then a 10-minute soak (e2e/soak)
JOBS ?= $(shell nproc)
ARGS ?=
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_SECONDS ?= 3600
CMAKE_FLAGS ?=

.PHONY: run test build build-all build-asan deps deps-run test-release test-asan test-tsan test-fuzz fuzz fuzz-long bench clean format format-check

deps:
	@bash scripts/install-deps.sh

deps-run:
	@bash scripts/install-deps.sh run

# Running needs the hub alone: a tree first made by make build or make run
# has no tests (so no test framework to find), and make test turns them on.
build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUB_TESTS=OFF $(CMAKE_FLAGS)

build: deps-run build/build.ninja
	cmake --build build -j $(JOBS) --target hub

# One clang tree for AddressSanitizer + UBSan and fuzzing: every file is
# compiled once with the sanitizers and libFuzzer's coverage hooks
# (fuzzer-no-link), the suites run from it, and the fuzz targets link
# libFuzzer itself. Unoptimised, as the suites need nothing faster and clang
# compiles the coroutines with sanitizers two to three times faster at -O0;
# line tables are enough for the sanitizers' stack traces.
CLANG ?= clang++-14
SANITIZER_FLAGS := -fsanitize=fuzzer-no-link -fno-sanitize=function
build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=$(CLANG) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" -DCMAKE_CXX_FLAGS="$(SANITIZER_FLAGS)" \
	  -DHUB_SANITIZE=ON -DHUB_FUZZ=ON -DHUB_BENCH=OFF $(CMAKE_FLAGS)

# Long campaigns want executions per second: an optimised tree of the fuzz
# targets alone, built only for them.
build-fuzz/build.ninja:
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=$(CLANG) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$(SANITIZER_FLAGS)" -DHUB_SANITIZE=ON -DHUB_FUZZ=ON -DHUB_TESTS=OFF -DHUB_BENCH=OFF \
	  $(CMAKE_FLAGS)

build-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)

run: build
	./build/hub --web web $(ARGS)

# The tests' tree is the same build/, with the tests turned on.
build-all: deps build/build.ninja
	cmake -S . -B build -DHUB_TESTS=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# No retries: a test that passes only on a second try is a flake to fix.
test-release: build-all
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE release-only

# ThreadSanitizer on the suites where threads meet: the registry and send
# queue (signaling_test, connection_test), the mesh coordinator (mesh_test),
# TURN allocations (turn_core_test, turn_server_test) and HTTP/2 streams
# (http_test). Only their targets are built, to keep make test short.
TSAN_TESTS := signaling_test connection_test mesh_test turn_core_test turn_server_test http_test
# Asio's fenced blocks use atomic_thread_fence, which TSan does not model (and
# g++ refuses under -Werror); its scheduler's locks already order handlers.
TSAN_FLAGS := -fsanitize=thread -fno-omit-frame-pointer -DBOOST_ASIO_DISABLE_FENCED_BLOCK
empty :=
space := $(empty) $(empty)

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DHUB_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" $(CMAKE_FLAGS)

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(TSAN_TESTS)))$$'

# Every target fuzzed briefly from its corpus: a fuzz build that no longer
# compiles, or a shallow crash, fails the run.
test-fuzz: fuzz
	bash scripts/fuzz-run.sh build-asan $(FUZZ_SMOKE_SECONDS)

# One clang-format for every C++ file git knows, so a style drift fails the
# run before anything is built.
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')

format: deps
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: deps
	$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)

# Each stage on its own, timed; the table comes at the end, also after a failure.
STAGES := deps format-check build-all test-release build-asan test-asan test-tsan test-fuzz
STAGE_LOG := $(CURDIR)/.stage-times
test:
	@rm -f $(STAGE_LOG); status=0; \
	for stage in $(STAGES); do \
	  STAGE_LOG=$(STAGE_LOG) bash scripts/stage.sh $$stage $(MAKE) --no-print-directory $$stage || { status=1; break; }; \
	done; \
	STAGE_LOG=$(STAGE_LOG) bash scripts/stage.sh --report; exit $$status

FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/*_fuzz.cpp)))
fuzz: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz-long: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS)
	bash scripts/fuzz-run.sh build-fuzz $(FUZZ_SECONDS)

bench: deps
	bash scripts/bench.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz $(STAGE_LOG)
