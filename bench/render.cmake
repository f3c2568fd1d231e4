kr_bench(render DEPS kr_render kr_store)
target_compile_definitions(bench_render PRIVATE KR_BENCH_PAGES="${PROJECT_SOURCE_DIR}/bench/render_pages")
