# The server that bench/http.sh drives with wrk (not a Google Benchmark).
add_executable(http_bench_server ${CMAKE_CURRENT_SOURCE_DIR}/http_bench_server.cpp)
target_link_libraries(http_bench_server PRIVATE kr_http)
set_target_properties(http_bench_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
