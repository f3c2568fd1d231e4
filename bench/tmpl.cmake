kr_bench(tmpl DEPS kr_tmpl Boost::json)
target_include_directories(bench_tmpl PRIVATE ${PROJECT_SOURCE_DIR}/app/kr-tmpl)
target_compile_definitions(bench_tmpl PRIVATE KR_BENCH_PAGES="${PROJECT_SOURCE_DIR}/bench/tmpl_pages")
