# Writes a ctest file that runs each test suite of a GoogleTest program as
# one ctest test named <program>/<suite> (a process per suite instead of one
# per test case).
#
#   cmake -D TEST_EXECUTABLE=... -D TEST_EMULATOR=... -D CTEST_FILE=...
#         -D TEST_LABELS=... -D TEST_FIXTURES=... -P list_test_suites.cmake
#
# TEST_EMULATOR is the command the suites run under (a ';' list, may be
# empty); listing the suites runs the program itself.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
    # Suite lines start in the first column and end with a '.', followed by
    # a comment for typed suites; test case lines are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
        # Two programs may have suites of one name.
        get_filename_component(program "${TEST_EXECUTABLE}" NAME)
        set(name "${program}/${suite}")
        set(command "")
        foreach(part IN LISTS TEST_EMULATOR)
            string(APPEND command " [==[${part}]==]")
        endforeach()
        string(APPEND content "add_test([==[${name}]==]${command} [==[${TEST_EXECUTABLE}]==] "
            "[==[--gtest_filter=${suite}.*]==])\n")
        string(APPEND content "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${TEST_LABELS}]==]")
        if(TEST_FIXTURES)
            string(APPEND content " FIXTURES_REQUIRED [==[${TEST_FIXTURES}]==]")
        endif()
        string(APPEND content ")\n")
    endif()
endforeach()
if(content STREQUAL "")
    message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite:\n${listing}")
endif()
file(WRITE "${CTEST_FILE}" "${content}")
