# Tessaro: the two everyday commands are `make run` and `make test`.
# Both install any missing Debian packages first (scripts/install-deps).

JOBS     ?= $(shell nproc)
BUILD    ?= build/debug
TESTDIR  ?= build/test
TESTRELDIR ?= build/test-rel
BENCHDIR ?= build/bench
FUZZDIR  ?= build/fuzz
CMAKE_GEN = -G Ninja

export CCACHE_DIR ?= $(HOME)/.cache/ccache
export CCACHE_MAXSIZE ?= 5G
# Paths below the checkout are hashed relative to it, and the build folder (which the
# debug information names) is left out of the hash, so a clone at another path reuses
# what an earlier one compiled (the build names __FILE__ from the checkout's root, so the
# preprocessed text of a batch does not carry the clone's path either).
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: all deps build run test bench fuzz clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_BUILD_TESTS=OFF -DTESSARO_BUILD_BENCH=OFF
	cmake --build $(BUILD) -j $(JOBS)

# Starts the desktop program. TESSARO_PROFILE=<name> starts a separate profile (its own
# identity, contacts and conversations), for example a second copy on the same machine.
run: build
	exec $(BUILD)/runner/Tessaro

# What keeps the two test builds short: shared layers (small test links), the core and the
# app compiled in batches, line tables only as debug information in the sanitizer build
# (enough for its stack traces), none in the optimised one.
TEST_SPEEDUPS   = -DTESSARO_SHARED_LAYERS=ON -DTESSARO_UNITY_BUILD=ON
TEST_DEBUG_INFO = -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1

# The whole suite twice: in a sanitizer build (ASan+UBSan, Debug, with the fuzz corpora
# replayed) and in a plain optimised build, where the program runs at full speed. Both
# must pass. The optimised build compiles beside the sanitizer suite on the cores the
# suite leaves idle (scripts/suite-beside-build), and then on all of them.
test: deps
	bash scripts/check-format
	cmake -S . -B $(TESTDIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug $(TEST_DEBUG_INFO) -DTESSARO_SANITIZE=ON $(TEST_SPEEDUPS) -DTESSARO_QML_CACHEGEN=OFF -DTESSARO_BUILD_BENCH=OFF
	cmake --build $(TESTDIR) -j $(JOBS)
	cmake -S . -B $(TESTRELDIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DTESSARO_SANITIZE=OFF $(TEST_SPEEDUPS) -DTESSARO_BUILD_BENCH=OFF -DTESSARO_FUZZ_REPLAY=OFF
	bash scripts/suite-beside-build $(TESTDIR) $(TESTRELDIR) $(JOBS)
	cd $(TESTRELDIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	cmake -S . -B $(BENCHDIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTESSARO_BUILD_TESTS=OFF -DTESSARO_BUILD_BENCH=ON
	cmake --build $(BENCHDIR) -j $(JOBS) --target bench_all
	@bash scripts/run-bench $(BENCHDIR)

# FUZZ_SECONDS: how long each target runs.
FUZZ_SECONDS ?= 60
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZDIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_FUZZ=ON -DTESSARO_BUILD_BENCH=OFF
	cmake --build $(FUZZDIR) -j $(JOBS) --target fuzz_all
	@bash scripts/run-fuzz $(FUZZDIR) $(FUZZ_SECONDS)

clean:
	rm -rf build
