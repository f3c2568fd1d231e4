# Developer entry points. `make run` starts the server on its defaults,
# `make test` runs every test under AddressSanitizer and UBSan.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: deps release run test bench clean fuzz-tmpl

deps:
	@bash scripts/install-deps.sh

release: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF
	cmake --build build -j $(JOBS)

run: release
	./build/korvanecms -data ./data

test: deps
	cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
	cmake --build build-test -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-test --output-on-failure -j $(JOBS)

bench:
	@bash scripts/install-deps.sh --bench
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF -DKR_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_*; do echo "== $$b"; $$b; done

# Fuzzes template parsing and rendering (clang, libFuzzer, ASan+UBSan); not
# part of CI. FUZZ_SECONDS bounds the run.
FUZZ_SECONDS ?= 600
fuzz-tmpl:
	mkdir -p build-fuzz/tmpl-obj build-fuzz/tmpl-corpus
	cd build-fuzz/tmpl-obj && g++ -std=c++23 -O1 -g -c -fsanitize=address,undefined -fno-sanitize-recover=undefined \
	  -fsanitize-coverage=trace-pc,trace-cmp -I$(CURDIR)/src $(addprefix $(CURDIR)/,$(wildcard src/tmpl/*.cpp)) \
	  $(CURDIR)/src/util/format.cpp $(CURDIR)/src/apierr/error.cpp $(CURDIR)/tests/tmpl/fuzz/tmpl_fuzz.cpp
	for o in build-fuzz/tmpl-obj/*.o; do objcopy --redefine-sym __sanitizer_cov_trace_pc=krCovTracePC $$o; done
	clang -O1 -g -fsanitize=fuzzer,address,undefined -c tests/tmpl/fuzz/tmpl_fuzz_main.c -o build-fuzz/tmpl_fuzz_main.o
	clang++ -fsanitize=fuzzer,address,undefined build-fuzz/tmpl_fuzz_main.o build-fuzz/tmpl-obj/*.o -lutf8proc \
	  -o build-fuzz/tmpl_fuzz
	./build-fuzz/tmpl_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
	  build-fuzz/tmpl-corpus tests/tmpl/fuzz/corpus

clean:
	rm -rf build build-test build-bench
