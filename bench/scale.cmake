# The scale bench's site generator (bench/scale.sh drives it).
add_executable(bench_scale_gen ${CMAKE_CURRENT_SOURCE_DIR}/scale_gen.cpp)
target_include_directories(bench_scale_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_scale_gen PRIVATE kr_store)
set_target_properties(bench_scale_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
