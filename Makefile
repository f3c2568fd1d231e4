# Developer entry points. `make run` starts the server on its defaults,
# `make test` checks the module layout, then builds with warnings as errors and
# runs every test under AddressSanitizer and UBSan.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: deps test-deps release run test bench clean fuzz layout

deps:
	@bash scripts/install-deps.sh

# The build's packages and the Node.js peers that only the tests talk to.
test-deps:
	@bash scripts/install-deps.sh --test

release: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF
	cmake --build build -j $(JOBS)

run: release
	./build/korvanecms -data ./data

layout:
	python3 scripts/check-layout.py

test: test-deps layout
	cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON -DKR_WERROR=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
	cmake --build build-test -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-test --output-on-failure -j $(JOBS)

bench:
	@bash scripts/install-deps.sh --bench
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF -DKR_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_*; do echo "== $$b"; $$b; done

# Fuzzing (clang's libFuzzer over GCC-built code, see cmake/Fuzz.cmake); not
# part of CI. `make fuzz` runs every target, `make fuzz FUZZ=tmpl` one, each
# for FUZZ_SECONDS.
FUZZ_SECONDS ?= 600
FUZZ ?=
fuzz:
	@bash scripts/install-deps.sh --fuzz
	cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKR_FUZZ=ON -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g"
	cmake --build build-fuzz -j $(JOBS) --target $(if $(FUZZ),fuzz_$(FUZZ),fuzz_all)
	@for s in build-fuzz/fuzz/run_$(or $(FUZZ),*).sh; do echo "== $$s"; FUZZ_SECONDS=$(FUZZ_SECONDS) sh $$s || exit 1; done

clean:
	rm -rf build build-test build-bench build-fuzz
