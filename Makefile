# Front door over CMakePresets.json.
.PHONY: all test asan tsan clean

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

clean:
	rm -rf build
