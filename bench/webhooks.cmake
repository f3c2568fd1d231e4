# The webhook fan-out timing (not a Google Benchmark): run bench/webhooks_fanout.
add_executable(webhooks_fanout ${CMAKE_CURRENT_SOURCE_DIR}/webhooks_fanout.cpp)
target_include_directories(webhooks_fanout PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(webhooks_fanout PRIVATE kr_webhooks kr_secrets kr_store kr_http)
set_target_properties(webhooks_fanout PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
