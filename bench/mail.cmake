# The sender that bench/mail.sh times against aiosmtpd (not a Google Benchmark).
add_executable(mail_send ${CMAKE_CURRENT_SOURCE_DIR}/mail_send.cpp)
target_include_directories(mail_send PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
target_link_libraries(mail_send PRIVATE kr_mail kr_store kr_secrets)
set_target_properties(mail_send PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
