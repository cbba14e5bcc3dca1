# make run: install what is missing, build the server (Release) and start it.
# make test: install what is missing, build the test configuration (sanitizers) and run every test.
JOBS ?= $(shell nproc)

.PHONY: run test build build-test bench deps clean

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

test: build-test
	cd build/test && ctest --output-on-failure -j $(JOBS)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUVO_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
