# kdbList reading 10,000 records (10 pages of 1000) from a loopback fake of
# the database service, next to plain libcurl fetching the same pages (not a
# Google Benchmark: it prints both times and their ratio).
add_executable(bench_kdb_list ${CMAKE_CURRENT_SOURCE_DIR}/kdb_list.cpp)
target_include_directories(bench_kdb_list PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_kdb_list PRIVATE kr_connectors kr_safenet kr_secrets kr_store kr_http PkgConfig::CURL)
set_target_properties(bench_kdb_list PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
