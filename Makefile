# Front door over CMakePresets.json.
.PHONY: all test asan tsan demo fuzz bench soak clean

all:
	cmake --preset dev
	cmake --build --preset dev

# Configure, build and run the whole test suite.
test:
	cmake --workflow --preset dev

# The suite under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
asan:
	cmake --workflow --preset asan

tsan:
	cmake --workflow --preset tsan

# One event on loopback: the library built for a local collector, the
# collector, the example program, and the event as the collector decoded it.
demo:
	bash tools/demo.sh

# Every fuzz target under ASan+UBSan for FUZZ_SECONDS (default 60) each; new
# coverage is merged into fuzz/corpus/.
fuzz:
	bash fuzz/run.sh

# Release build and benchmarks: the tables and the goals on standard output,
# JSON in build/bench/.  The sustained-rate run needs root: bench/time_wait.sh
bench:
	bash bench/run.sh

# The soak at full size: 16 threads x 50,000 events against the in-process collector.
soak:
	bash tests/soak/soak.sh

clean:
	rm -rf build
