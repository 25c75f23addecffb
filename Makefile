# SPDX-License-Identifier: MIT
# Thin wrapper over CMake: `make demo` runs chunkcure over the sample files,
# `make check` fuzzes for a short while, then builds and runs every test,
# plain and under the sanitizers, quietly: one line or two for each step, and
# a step's whole output only when it fails.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
# Seconds of fuzzing per fuzz target in `make fuzz`.
FUZZ_SECONDS ?= 40
FUZZ_TARGETS = fuzz_check fuzz_salvage fuzz_textmode fuzz_chunkcure fuzz_lencure fuzz_resync

# WERROR=ON turns compiler warnings into errors (CI sets it).
WERROR ?= OFF
CMAKE_OPTIONS = -DCHUNKCURE_WERROR=$(WERROR)

CONFIGURE = $(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_OPTIONS)
CTEST = ctest --output-on-failure -j $(JOBS)
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1

# $(call step,NAME,COMMAND,SUMMARY): runs COMMAND.  With QUIET=1 (as `make
# check` sets it) its output goes to build-logs/NAME.log instead; on success
# SUMMARY (a command reading $$log) prints the step's line, on failure the
# log is shown.
ifeq ($(QUIET),1)
step = mkdir -p build-logs; log=build-logs/$(1).log; \
  if ( $(2) ) >$$log 2>&1; then $(or $(3),echo "$(1): ok"); \
  else cat $$log; echo "$(1): FAILED (log in $$log)"; exit 1; fi
else
step = $(2)
endif
# The closing lines of a CTest run, for the summary of a test step, then why
# each skipped test was skipped (the line GoogleTest prints after "Skipped"
# in the run's log in build folder $(2)).
ctest_summary = echo "$(1):"; sed -n '/tests passed/,$$p' $$log; \
  grep -A1 ': Skipped$$' $(2)/Testing/Temporary/LastTest.log 2>/dev/null | \
  grep -v -e ': Skipped$$' -e '^--$$' | sort -u | sed -e 's/: skipped$$//' -e 's/^/  skipped: /'

.PHONY: demo check build build-asan build-fuzz test test-asan fuzz fuzz-long coverage bench deb clean

build:
	@$(call step,build,$(CONFIGURE) -DCHUNKCURE_TESTS=ON && $(CMAKE) --build build -j $(JOBS))

build-asan:
	@$(call step,build-asan,$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCHUNKCURE_SANITIZE=ON $(CMAKE_OPTIONS) && \
	  $(CMAKE) --build build-asan -j $(JOBS))

# Only the two programs are built, without the tests, so that the demo needs
# no test framework (`./run demo` installs none); `make build` turns the
# tests back on in the same folder.
demo:
	@$(CONFIGURE) -DCHUNKCURE_TESTS=OFF >/dev/null
	@$(CMAKE) --build build -j $(JOBS) --target chunkcure lencure >/dev/null
	@rm -rf build/repaired && mkdir -p build/repaired
	@cd examples && ../build/chunkcure -e --prefix=../build/repaired/ *.png; \
	  echo "exit status: $$? (repaired copies in build/repaired/)"

test: build
	@$(call step,test,cd build && $(CTEST),$(call ctest_summary,test,build))

test-asan: build-asan
	@$(call step,test-asan,cd build-asan && $(ASAN_ENV) $(CTEST),$(call ctest_summary,test-asan,build-asan))

# The fuzz targets need clang and a build folder of their own.
build-fuzz:
	@$(call step,build-fuzz,CC=clang CXX=clang++ $(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCHUNKCURE_FUZZ=ON -DCHUNKCURE_TESTS=OFF $(CMAKE_OPTIONS) && \
	  $(CMAKE) --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS))

# Each target runs on its own corpus folder in build-fuzz, started from its
# seeds in the repository (fuzz/corpus/<name>, <name> the target's name
# without "fuzz_": small inputs the project's generator and fuzzers made,
# minimized with -merge=1), or else from the seeds the sample generator
# writes, and kept from run to run.  Its libFuzzer log goes to
# build-fuzz/<target>.log, and one line says how the run went; the log is
# shown when the run fails.  Crash, leak and timeout inputs are written to
# build-fuzz/artifacts-<target>/.  Every chunkcure target bounds its work to
# small budgets, so FUZZ_TIMEOUT, the bound of one input, is only a guard
# against a loaded machine.  Inputs grow up to FUZZ_MAX_LEN bytes, enough
# for files of many chunks.
FUZZ_TIMEOUT ?= 30
FUZZ_MAX_LEN ?= 65536
FUZZ_FLAGS = -timeout=$(FUZZ_TIMEOUT) -rss_limit_mb=2048 -max_len=$(FUZZ_MAX_LEN) -dict=fuzz/png.dict
fuzz_seed = mkdir -p build-fuzz/seeds build-fuzz/corpus-$$t build-fuzz/artifacts-$$t; \
  seeds=fuzz/corpus/$${t\#fuzz_}; \
  if [ -d $$seeds ]; then cp $$seeds/* build-fuzz/corpus-$$t/; \
  else build/make_examples --seeds build-fuzz/seeds; cp build-fuzz/seeds/*.png build-fuzz/corpus-$$t/; fi
fuzz: build build-fuzz
	@set -e; for t in $(FUZZ_TARGETS); do \
	  $(fuzz_seed); \
	  log=build-fuzz/$$t.log; \
	  if build-fuzz/$$t -max_total_time=$(FUZZ_SECONDS) $(FUZZ_FLAGS) \
	      -artifact_prefix=build-fuzz/artifacts-$$t/ build-fuzz/corpus-$$t >$$log 2>&1; then \
	    runs=$$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' $$log); \
	    cov=$$(grep -o 'cov: [0-9]*' $$log | tail -n 1 | cut -d' ' -f2); \
	    echo "$$t: $$runs runs in $(FUZZ_SECONDS) s, coverage $$cov, no failure (log in $$log)"; \
	  else \
	    cat $$log; echo "$$t: FAILED (log in $$log, inputs in build-fuzz/artifacts-$$t/)"; exit 1; \
	  fi; \
	done

# A campaign: every target at once for FUZZ_LONG_SECONDS, each with
# FUZZ_FORKS processes (libFuzzer's -fork), on the same corpus folders as
# `make fuzz`.  Each target's log is build-fuzz/<target>-long.log; the
# closing line gives the inputs run, the coverage and the faults found.
FUZZ_LONG_SECONDS ?= 3600
FUZZ_FORKS ?= 1
fuzz-long: build build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  $(fuzz_seed); \
	  build-fuzz/$$t -fork=$(FUZZ_FORKS) -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
	    -max_total_time=$(FUZZ_LONG_SECONDS) $(FUZZ_FLAGS) -artifact_prefix=build-fuzz/artifacts-$$t/ \
	    build-fuzz/corpus-$$t >build-fuzz/$$t-long.log 2>&1 & \
	done; wait; \
	for t in $(FUZZ_TARGETS); do \
	  echo "$$t: $$(grep -E '^#[0-9]+' build-fuzz/$$t-long.log | tail -n 1)"; \
	  ls build-fuzz/artifacts-$$t | sed "s|^|  found: build-fuzz/artifacts-$$t/|"; \
	done

# The steps run one after another, also under `make -j` (each step builds in
# parallel itself), so CTest's summary closes the output.
check:
	@$(MAKE) --no-print-directory QUIET=1 fuzz
	@$(MAKE) --no-print-directory QUIET=1 test
	@$(MAKE) --no-print-directory QUIET=1 test-asan

# Speed against a plain libpng decode (bench/run), then peak memory of
# chunkcure on a small and a large file, side by side, then one run over a
# tree of small files against one run per file.
BENCH_REPS ?= 5
bench: build
	bench/run $(BENCH_REPS)
	bench/peak_memory.sh build/chunkcure build/make_examples
	bench/bounds 3 build/chunkcure build/make_examples
	bench/batch.sh build/chunkcure

# The Debian package, built by debhelper from a copy of the source in
# build/deb/chunkcure/, so that dpkg-buildpackage writes the .deb files, the
# .changes and the .buildinfo into build/deb/ and neither this folder nor its
# parent gets anything.  The tests are left to `make test` (nocheck); a
# package build of its own, with dpkg-buildpackage in a copy of the source,
# runs them.
DEB_DIR = build/deb
deb:
	@$(call step,deb,rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)/chunkcure && \
	  tar -cf - --exclude=./.git --exclude='./build*' . | tar -xf - -C $(DEB_DIR)/chunkcure && \
	  cd $(DEB_DIR)/chunkcure && \
	  DEB_BUILD_OPTIONS="nocheck $$DEB_BUILD_OPTIONS" dpkg-buildpackage -us -uc -b -Pnocheck,\
	  echo "deb: $$(ls $(DEB_DIR)/*.deb | tr '\n' ' ')")

# Line and branch coverage of src/ over every test and the fuzz targets'
# corpora (the seeds in fuzz/corpus/, and the folders a campaign kept in
# build-fuzz/ when there are any), replayed by the replay_<name> programs:
# a gcc build with --coverage in build-coverage, then gcovr's table per file,
# lines first, then branches.
coverage:
	@$(call step,build-coverage,$(CMAKE) -S . -B build-coverage -DCMAKE_BUILD_TYPE=Debug -DCHUNKCURE_COVERAGE=ON \
	  $(CMAKE_OPTIONS) && $(CMAKE) --build build-coverage -j $(JOBS))
	@find build-coverage -name '*.gcda' -delete; mkdir -p build-logs
	@# The coverage counts are written at each program's exit, which the fault
	@# injection tests make fail, and the messages they print fail those
	@# tests: here the tests only drive the code (make test judges them).
	@cd build-coverage && $(CTEST) >../build-logs/coverage-tests.log 2>&1; \
	  echo "coverage-tests: $$(grep 'tests passed' ../build-logs/coverage-tests.log) (log in build-logs/coverage-tests.log)"
	@for name in check salvage textmode chunkcure lencure resync; do \
	  corpora=fuzz/corpus/$$name; [ -d fuzz/corpus/$$name ] || corpora=; \
	  [ -d build-fuzz/corpus-fuzz_$$name ] && corpora="$$corpora build-fuzz/corpus-fuzz_$$name"; \
	  [ -n "$$corpora" ] && build-coverage/replay_$$name $$corpora; \
	done; true
	@gcovr -r . -f src/ build-coverage --txt
	@gcovr -r . -f src/ build-coverage --txt --branches

clean:
	rm -rf build build-asan build-fuzz build-coverage build-logs
