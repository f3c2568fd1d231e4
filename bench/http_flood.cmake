# The listener under connection and header-only body floods (bench/http_flood.cpp).
add_executable(http_flood ${CMAKE_CURRENT_SOURCE_DIR}/http_flood.cpp)
target_link_libraries(http_flood PRIVATE kr_http)
set_target_properties(http_flood PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
