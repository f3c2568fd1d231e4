# The server that bench/mcp.sh drives with wrk (not a Google Benchmark).
add_executable(mcp_bench_server ${CMAKE_CURRENT_SOURCE_DIR}/mcp_bench_server.cpp)
target_include_directories(mcp_bench_server PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(mcp_bench_server PRIVATE kr_server kr_media kr_secrets kr_storage kr_store kr_http)
set_target_properties(mcp_bench_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
