# Thin wrapper over CMake: `make demo` runs chunkcure over the sample files,
# `make check` fuzzes for a short while, then builds and runs every test,
# plain and under the sanitizers.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
# Seconds of fuzzing per fuzz target in `make fuzz`.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = fuzz_chunkcure fuzz_lencure

.PHONY: demo check build build-asan build-fuzz test test-asan fuzz bench deb clean

build:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build -j $(JOBS)

build-asan:
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCHUNKCURE_SANITIZE=ON
	$(CMAKE) --build build-asan -j $(JOBS)

demo: build
	@rm -rf build/repaired && mkdir -p build/repaired
	@cd examples && ../build/chunkcure -e --prefix=../build/repaired/ *.png; \
	  echo "exit status: $$? (repaired copies in build/repaired/)"

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The fuzz targets need clang and a build folder of their own.
build-fuzz:
	CC=clang CXX=clang++ $(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCHUNKCURE_FUZZ=ON -DCHUNKCURE_TESTS=OFF
	$(CMAKE) --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

# Each target runs on its own corpus folder in build-fuzz, started from the
# seeds the sample generator writes and kept from run to run; crash, leak and
# timeout inputs are written to build-fuzz/artifacts-<target>/ and fail the run.
fuzz: build build-fuzz
	@set -e; mkdir -p build-fuzz/seeds; build/make_examples --seeds build-fuzz/seeds; \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus-$$t build-fuzz/artifacts-$$t; \
	  cp build-fuzz/seeds/*.png build-fuzz/corpus-$$t/; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  build-fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=5 -rss_limit_mb=2048 \
	    -dict=fuzz/png.dict -artifact_prefix=build-fuzz/artifacts-$$t/ \
	    build-fuzz/corpus-$$t; \
	done

# Prerequisites run in this order, so CTest's summary closes the output.
check: fuzz test test-asan

# Peak memory of chunkcure on a small and a large file, side by side.
bench: build
	bench/peak_memory.sh build/chunkcure build/make_examples

# A Debian package of the plain build, in build/: chunkcure_<version>_<arch>.deb.
deb: build
	cd build && cpack -G DEB

clean:
	rm -rf build build-asan build-fuzz
