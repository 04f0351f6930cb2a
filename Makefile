# Set-up, build, run and test of the Quendrix decoder.
#   make run    install what is missing, build, start the decoder
#   make test   install what is missing, build, run the whole test suite
JOBS      ?= $(shell nproc)
BUILD     ?= build
SAN_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
COV_BUILD ?= build-fuzzcov
FUZZ_SECONDS ?= 15
SOAK_MINUTES ?= 10
GPS_SOAK_MINUTES ?= 120
ONAIR_MINUTES ?= 10
ONAIR_CORES ?= 0,1
ONAIR_HELPER_CORE ?= 2
CMAKE_GEN := -G Ninja

.PHONY: all deps build run test test-release build-sanitize test-sanitize build-tsan test-tsan test-fuzz fuzz-seeds fuzz-coverage test-soak soak soak-onair bench clean

all: build

deps:
	@bash tools/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quendrix
	./$(BUILD)/quendrix

# One test more than the cores: the end-to-end tests spend most of their time
# waiting on a stream, a sound card's period or a browser, so JOBS of them would
# leave the processors idle.
test-release: build
	tools/run-suite $(BUILD) Release -j $$(($(JOBS) + 1))

# One clang build under AddressSanitizer and UndefinedBehaviorSanitizer (stopping
# at the first report) for the unit tests and the fuzz targets alike.
build-sanitize: deps
	CC=clang CXX=clang++ cmake -S . -B $(SAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQX_SANITIZE=ON -DQX_FUZZ=ON -DQX_BENCH=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)

# The unit tests under the sanitizers; the end-to-end tests run in the Release suite.
test-sanitize: build-sanitize
	LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp tools/run-suite $(SAN_BUILD) "AddressSanitizer+UBSan" -j $(JOBS) -LE e2e

# Each fuzz target for a short while (libFuzzer), one per core at a time, from its
# seed corpus (tests/fuzz/seeds); a crash or a sanitizer report fails the run.
test-fuzz: build-sanitize
	tools/run-fuzz $(SAN_BUILD) $(FUZZ_SECONDS) $(JOBS)

# The edges of each function one fuzz target reaches in FUZZ_SECONDS from its seeds, as libFuzzer
# counts them (FUZZ_TARGET=net_recovery, the name of its seed folder). The build has no sanitizers,
# whose report paths would count among a function's edges, and no inlining, so a function's edges
# are its own.
fuzz-coverage: deps
	CC=clang CXX=clang++ cmake -S . -B $(COV_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -fno-inline" -DQX_FUZZ=ON -DQX_BENCH=OFF
	cmake --build $(COV_BUILD) -j $(JOBS) --target fuzz_$(FUZZ_TARGET)_fuzz
	rm -rf $(COV_BUILD)/corpus/$(FUZZ_TARGET) && mkdir -p $(COV_BUILD)/corpus/$(FUZZ_TARGET)
	$(COV_BUILD)/fuzz_$(FUZZ_TARGET)_fuzz -max_total_time=$(FUZZ_SECONDS) -print_coverage=1 \
	  $(COV_BUILD)/corpus/$(FUZZ_TARGET) tests/fuzz/seeds/$(FUZZ_TARGET) 2>&1 | grep -E '^(UN)?COVERED_FUNC'

# Writes the seed corpus afresh, after a change of a target's input or of a format.
fuzz-seeds: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target make_fuzz_seeds
	./$(BUILD)/make_fuzz_seeds tests/fuzz/seeds

# The test programs whose tests run threads, under ThreadSanitizer.
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DQX_TSAN=ON -DQX_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1 tools/run-suite $(TSAN_BUILD) ThreadSanitizer -j $(JOBS) -L '^threaded$$' -LE '^exhaustive$$'

# The whole decoder under a lossy stream against a JACK server of its own, watched while it plays, for ten
# minutes. It runs alone, on a machine with nothing else to do: it measures timing, memory and threads of the
# one program, and a busy machine makes the JACK server without real-time priority overrun the decoder.
test-soak: build
	/usr/bin/python3 tests/soak/soak.py $(BUILD)/quendrix --minutes $(SOAK_MINUTES)

# The long soak: two hours, then two hours in GPS mode (pulse, NMEA and loopback on the JACK server), then
# the on-air runs.
soak: build
	/usr/bin/python3 tests/soak/soak.py $(BUILD)/quendrix --minutes 120
	/usr/bin/python3 tests/soak/gps_soak.py $(BUILD)/quendrix --minutes $(GPS_SOAK_MINUTES)
	$(MAKE) soak-onair

# On air at short periods: the decoder and a real-time JACK server on two cores (ONAIR_CORES), 1024 and 256
# frames, quiet and beside two busy loops, ONAIR_MINUTES each; no underflow may come.
soak-onair: build
	/usr/bin/python3 tests/soak/onair_soak.py $(BUILD)/quendrix --all --minutes $(ONAIR_MINUTES) \
		--cores $(ONAIR_CORES) --helper-core $(ONAIR_HELPER_CORE)

# Every stage, timed (the Release suite last; the ThreadSanitizer and Release
# builds in the background at idle priority from the start); the run ends with the
# tests that passed only on a retry and a summary of the stages and suites.
test: deps
	@tools/run-tests JOBS=$(JOBS)

bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) test-results
