# Front door over CMakePresets.json.  Every target first installs the Debian
# packages it needs and lacks (tools/setup.sh; silent when nothing is missing).
.PHONY: all setup setup-library setup-all setup-package test tls asan tsan demo demo-tls fuzz bench soak install install-tools uninstall deb abi-baseline readme-fields clean

PREFIX ?= /usr/local

# Tests run side by side, as many as the CPUs this process may use (the
# test presets fix no number; ctest takes CTEST_PARALLEL_LEVEL).  The
# sanitizer lanes run half as many (two at least): each of their tests is
# several times slower and more threaded.
JOBS ?= $(shell nproc)
SANITIZER_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 3 ? n / 2 : 2 )))

all: setup
	cmake --preset dev
	cmake --build --preset dev

setup:
	@bash tools/setup.sh dev

setup-library:
	@bash tools/setup.sh library

setup-all:
	@bash tools/setup.sh all

# Configure, build and run the whole test suite.
test: setup
	CTEST_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset dev

# The suite with the libraries reporting inside TLS (-DVELMORA_COLLECTOR_TLS=ON).
tls: setup
	CTEST_PARALLEL_LEVEL=$(JOBS) cmake --workflow --preset tls

# The suite under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
asan: setup
	CTEST_PARALLEL_LEVEL=$(SANITIZER_JOBS) cmake --workflow --preset asan

tsan: setup
	CTEST_PARALLEL_LEVEL=$(SANITIZER_JOBS) cmake --workflow --preset tsan

# One event on loopback: the library built for a local collector, the
# collector, the example program, and the event as the collector decoded it.
demo: setup
	bash tools/demo.sh

# The same inside verified TLS: a throw-away CA and certificate for
# 127.0.0.1, the library built to trust it (build/demo-tls) for a collector
# on 127.0.0.1:8443, and the collector with --tls-cert/--tls-key.
demo-tls: setup
	bash tools/demo_tls.sh

# Every fuzz target under ASan+UBSan for FUZZ_SECONDS (default 60) each; new
# coverage is merged into fuzz/corpus/.
fuzz: setup-all
	bash fuzz/run.sh

# Release build and benchmarks: the tables and the goals on standard output,
# JSON in build/bench/.  The sustained-rate run needs root: bench/time_wait.sh
bench: setup
	bash bench/run.sh

# The soak at full size: 16 threads x 50,000 events against the in-process collector.
soak: setup
	bash tests/soak/soak.sh

# The libraries alone (Release), installed under PREFIX: headers, libvelmora,
# libvelmora-dispatch, CMake package and pkg-config files.  Needs only cmake,
# a compiler, zlib and SQLite.  Pass CMAKE_ARGS for more, e.g.
# CMAKE_ARGS=-DBUILD_SHARED_LIBS=OFF for static libraries.  Each run
# configures from its own arguments alone (a fresh cache: nothing of an
# earlier run's CMAKE_ARGS is kept) and ends by saying which collector the
# installed libraries report to.  As root, into a directory the loader
# searches, it runs ldconfig.
INSTALL_BUILD ?= build/install

install: setup-library
	cmake --preset install --fresh -B $(INSTALL_BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS)
	cmake --build $(INSTALL_BUILD)
	cmake --install $(INSTALL_BUILD)
	@echo "make install: installed in $(PREFIX) ($$(grep -q 'DVELMORA_STATIC' $(INSTALL_BUILD)/velmora.pc && echo static || echo shared) libraries), reporting to $$(sed -n 's/^collector=//p' $(INSTALL_BUILD)/velmora.pc) ($$(sed -n 's/^collector_tls=yes/TLS/p;s/^collector_tls=no/plain TCP/p' $(INSTALL_BUILD)/velmora.pc))"

# The local collector and velmora-spool (the tools component), installed
# under PREFIX from a build of their own: `velmora-collector` then receives
# what a dispatcher pointed at it sends (options.collector = "127.0.0.1:8080").
TOOLS_BUILD ?= build/install-tools

install-tools: setup
	cmake --preset install --fresh -B $(TOOLS_BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DVELMORA_BUILD_TOOLS=ON $(CMAKE_ARGS)
	cmake --build $(TOOLS_BUILD) --target velmora-collector velmora-spool
	cmake --install $(TOOLS_BUILD) --component tools
	@echo "make install-tools: installed velmora-collector and velmora-spool in $(PREFIX)/bin"

# Debian packages of the libraries and tools (libvelmora1,
# libvelmora-dispatch2, libvelmora-dev, velmora-tools) for /usr, in
# $(DEB_BUILD); install them with `apt install ./$(DEB_BUILD)/*.deb`.
DEB_BUILD ?= build/deb

deb: setup-package
	cmake --preset install --fresh -B $(DEB_BUILD) -DCMAKE_INSTALL_PREFIX=/usr -DVELMORA_BUILD_TOOLS=ON $(CMAKE_ARGS)
	cmake --build $(DEB_BUILD)
	cd $(DEB_BUILD) && cpack -G DEB
	@ls $(DEB_BUILD)/*.deb

setup-package:
	@bash tools/setup.sh package

# Removes what the last `make install` from INSTALL_BUILD put down (its
# install_manifest.txt lists every file).
# (and `make install-tools` from TOOLS_BUILD, when it ran).
uninstall:
	cmake -DMANIFEST=$(INSTALL_BUILD)/install_manifest.txt -P cmake/uninstall.cmake
	@if [ -f $(TOOLS_BUILD)/install_manifest_tools.txt ]; then \
	    cmake -DMANIFEST=$(TOOLS_BUILD)/install_manifest_tools.txt -P cmake/uninstall.cmake; fi

# Rewrites the ABI baselines abi/*.abi from the dev build's shared libraries,
# on purpose: after an ABI change the README's "ABI" section allows (a new
# SONAME for an incompatible one).  The test abi_check compares against them.
abi-baseline: setup
	cmake --preset dev
	cmake --build --preset dev --target velmora_abi_baseline

# Rewrites the README's table of standard property names from the field table.
readme-fields:
	cmake -DSOURCE_DIR=. -DUPDATE=ON -P tests/readme_fields.cmake

clean:
	rm -rf build
