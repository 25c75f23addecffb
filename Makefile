# Thin wrapper over CMake: `make demo` runs chunkcure over the sample files,
# `make check` builds and runs every test, plain and under the sanitizers.
JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: demo check build build-asan test test-asan clean

build:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build -j $(JOBS)

build-asan:
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCHUNKCURE_SANITIZE=ON
	$(CMAKE) --build build-asan -j $(JOBS)

demo: build
	@rm -rf build/repaired && mkdir -p build/repaired
	@cd examples && ../build/chunkcure --prefix=../build/repaired/ *.png; \
	  echo "exit status: $$? (repaired copies in build/repaired/)"

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

check: test test-asan

clean:
	rm -rf build build-asan
