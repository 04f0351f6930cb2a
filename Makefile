# Set-up, build, run and test of the Quendrix decoder.
#   make run    install what is missing, build, start the decoder
#   make test   install what is missing, build, run the whole test suite
JOBS      ?= $(shell nproc)
BUILD     ?= build
SAN_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
SOAK_MINUTES ?= 10
GPS_SOAK_MINUTES ?= 120
CMAKE_GEN := -G Ninja

.PHONY: all deps build run test test-release test-sanitize test-tsan test-fuzz test-soak soak bench clean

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

test-release: build
	cd $(BUILD) && ctest --output-on-failure --repeat until-pass:3 -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer, without the benchmarks.
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQX_SANITIZE=ON -DQX_BENCH=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure --repeat until-pass:3 -j $(JOBS) -LE e2e

# The suite under ThreadSanitizer, less the long single-threaded table checks.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQX_TSAN=ON -DQX_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure --repeat until-pass:3 -j $(JOBS) -LE e2e -E '^(ErasureDecoderTest|QuantizerTables|QuantizerObject)\.'

# Each fuzz target for a short while (clang and libFuzzer); a crash fails the run.
test-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQX_FUZZ=ON -DQX_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for f in $(FUZZ_BUILD)/fuzz_*; do \
	  [ -x "$$f" ] || continue; name=$$(basename $$f); echo "== $$name"; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
	  $$f -max_total_time=$(FUZZ_SECONDS) $(FUZZ_BUILD)/corpus/$$name > $(FUZZ_BUILD)/$$name.log 2>&1 \
	    || { tail -n 60 $(FUZZ_BUILD)/$$name.log; exit 1; }; \
	done

# The whole decoder under a lossy stream against a JACK server of its own, watched while it plays, for ten
# minutes. It runs alone, on a machine with nothing else to do: it measures timing, memory and threads of the
# one program, and a busy machine makes the JACK server without real-time priority overrun the decoder.
test-soak: build
	/usr/bin/python3 tests/soak/soak.py $(BUILD)/quendrix --minutes $(SOAK_MINUTES)

# The long soak: two hours, then two hours in GPS mode (pulse, NMEA and loopback on the JACK server).
soak: build
	/usr/bin/python3 tests/soak/soak.py $(BUILD)/quendrix --minutes 120
	/usr/bin/python3 tests/soak/gps_soak.py $(BUILD)/quendrix --minutes $(GPS_SOAK_MINUTES)

# The Release run goes last: its summary is the whole suite's closing line.
test: test-fuzz test-sanitize test-tsan test-release

bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
