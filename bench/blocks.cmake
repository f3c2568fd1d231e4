kr_bench(blocks DEPS kr_blocks kr_store Boost::json)
target_compile_definitions(bench_blocks PRIVATE KR_BENCH_PAGES="${PROJECT_SOURCE_DIR}/bench/render_pages")
