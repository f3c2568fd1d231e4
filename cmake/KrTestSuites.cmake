# Run by ctest (a test directory's TEST_INCLUDE_FILES): registers one test per
# GoogleTest suite of one test binary, named <module>.<Suite>, which runs the
# suite's tests in one process. Set by kr_test: KR_SUITES_BINARY, KR_SUITES_MODULE,
# KR_SUITES_LABEL, KR_SUITES_DIR, KR_SUITES_CACHE (the suite list of the
# binary it was read from; read again when the binary is newer).
if(NOT EXISTS "${KR_SUITES_BINARY}")
  add_test(${KR_SUITES_MODULE}_NOT_BUILT ${KR_SUITES_BINARY})
  return()
endif()
if(NOT EXISTS "${KR_SUITES_CACHE}" OR "${KR_SUITES_BINARY}" IS_NEWER_THAN "${KR_SUITES_CACHE}")
  execute_process(COMMAND "${KR_SUITES_BINARY}" --gtest_list_tests
                  WORKING_DIRECTORY "${KR_SUITES_DIR}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    add_test(${KR_SUITES_MODULE}_LIST_FAILED ${KR_SUITES_BINARY} --gtest_list_tests)
    return()
  endif()
  set(suites "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # A suite line has no indent and ends with its dot (a comment may follow).
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
      list(APPEND suites ${CMAKE_MATCH_1})
    endif()
  endforeach()
  file(WRITE "${KR_SUITES_CACHE}" "${suites}")
endif()
file(READ "${KR_SUITES_CACHE}" suites)
foreach(suite IN LISTS suites)
  set(name ${KR_SUITES_MODULE}.${suite})
  add_test(${name} ${KR_SUITES_BINARY} --gtest_filter=${suite}.*)
  set_tests_properties(${name} PROPERTIES LABELS ${KR_SUITES_LABEL} WORKING_DIRECTORY ${KR_SUITES_DIR})
endforeach()
