# Reads of cached objects through the disk cache next to reads of the same
# objects from the local backend (bench/cache.sh runs it).
add_executable(cache_read ${CMAKE_CURRENT_SOURCE_DIR}/cache_read.cpp)
target_include_directories(cache_read PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(cache_read PRIVATE kr_storage)
set_target_properties(cache_read PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
