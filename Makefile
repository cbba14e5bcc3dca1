# make run: install what is missing, build the server (Release) and start it.
# make test: install what is missing, build the test configuration (sanitizers) and run every test,
#            every fuzz target's seeds included (replayed under the sanitizers of that build).
# make test-tsan: the tests (or those matching TSAN_ONLY) built with ThreadSanitizer in build/tsan;
#            a race a test runs into fails it. Not part of make test: it builds everything again.
# make fuzz: run every fuzz target (or those matching FUZZ_ONLY) for FUZZ_SECONDS (60 unless set),
#            new inputs kept in build/fuzz/work, findings in build/fuzz/fuzz/findings.
JOBS ?= $(shell nproc)
# Many tests wait on timers or on a child process, so ctest keeps twice as many running as there
# are cores (measured on 2 cores: 135 s with -j2, 104 s with -j4, 108 s with -j6).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
FUZZ_SECONDS ?= 60
FUZZ_ONLY ?= .
TSAN_ONLY ?= .

.PHONY: run test build build-test build-tsan test-tsan build-fuzz fuzz bench deps clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release -j $(JOBS) --target kuvo-ai

run: build
	./build/release/cmd/server/kuvo-ai

build-test: deps
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKUVO_TESTS=ON -DKUVO_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

build-tsan: deps
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKUVO_TESTS=ON -DKUVO_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS)

test-tsan: build-tsan
	cd build/tsan && ctest --output-on-failure -j $(TEST_JOBS) -R '$(TSAN_ONLY)'

build-fuzz: deps
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 -DKUVO_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target kuvo_fuzz_all

test: build-test
	cd build/test && ctest --output-on-failure -j $(TEST_JOBS)

fuzz: build-fuzz
	cd build/fuzz && FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_WORK=$(CURDIR)/build/fuzz/work ctest --output-on-failure --timeout 1000000 -R '$(FUZZ_ONLY)' -j $(JOBS)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
