add_executable(bench_sitemap ${CMAKE_CURRENT_SOURCE_DIR}/sitemap_bench.cpp)
target_include_directories(bench_sitemap PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_sitemap PRIVATE kr_server kr_media kr_secrets kr_storage kr_store kr_http)
set_target_properties(bench_sitemap PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
