# Cached pages and the API read beside writers of pages and entries, with the
# bare SQLite commit rate on the same disk (bench/mixed_load.cpp, bench/mixed_load.sh).
add_executable(mixed_load ${CMAKE_CURRENT_SOURCE_DIR}/mixed_load.cpp)
target_include_directories(mixed_load PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(mixed_load PRIVATE kr_server kr_media kr_secrets kr_storage kr_store kr_http PkgConfig::CURL
                      PkgConfig::SQLITE3)
set_target_properties(mixed_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
