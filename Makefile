# Developer entry points. `make run` starts the server on its defaults,
# `make test` runs every test under AddressSanitizer and UBSan.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: deps release run test bench clean

deps:
	@bash scripts/install-deps.sh

release: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF
	cmake --build build -j $(JOBS)

run: release
	./build/korvanecms -data ./data

test: deps
	cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g"
	cmake --build build-test -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-test --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF -DKR_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-test build-bench
