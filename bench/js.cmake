# A plain program (no Google Benchmark): bench/js.sh runs it beside Node.js.
add_executable(bench_js ${CMAKE_CURRENT_SOURCE_DIR}/js_bench.cpp)
target_include_directories(bench_js PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_js PRIVATE kr_workflows kr_js Boost::json)
target_compile_definitions(bench_js PRIVATE KR_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
set_target_properties(bench_js PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
