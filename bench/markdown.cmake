kr_bench(markdown DEPS kr_render)

# Not a benchmark: writes the converters' output to compare two builds.
add_executable(markdown_compare ${CMAKE_CURRENT_SOURCE_DIR}/markdown_compare.cpp)
target_include_directories(markdown_compare PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(markdown_compare PRIVATE kr_render)
set_target_properties(markdown_compare PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
