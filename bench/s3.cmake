# The transfer tool that bench/s3.sh times against the S3 test server (not a
# Google Benchmark).
add_executable(s3_transfer ${CMAKE_CURRENT_SOURCE_DIR}/s3_transfer.cpp)
target_include_directories(s3_transfer PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(s3_transfer PRIVATE kr_storage)
set_target_properties(s3_transfer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
