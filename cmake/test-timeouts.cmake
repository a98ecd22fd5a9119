# Every test has a time-out, so that no fault can hang the test command: a
# loop that runs away fails its test instead. Each is well above the test's
# time on a busy two-core machine (a GoogleTest case takes well under a
# second there; the slowest, the schedule over 100000 readings and 1000
# probes against converting threads, a few) and far below CI's limit. A test
# that needs longer sets its own TIMEOUT where it is added.
set(MORVANTE_UNIT_TEST_TIMEOUT 60)   # one GoogleTest case: gtest_discover_tests(... PROPERTIES TIMEOUT ...)
set(MORVANTE_TEST_TIMEOUT 120)       # any other test that sets none

# Gives every test of the calling directory that has no time-out the default.
# Called deferred, at the end of the directory:
#   cmake_language(DEFER CALL morvante_default_timeouts)
function(morvante_default_timeouts)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        get_test_property(${test} TIMEOUT timeout)
        if(NOT timeout)
            set_tests_properties(${test} PROPERTIES TIMEOUT ${MORVANTE_TEST_TIMEOUT})
        endif()
    endforeach()
endfunction()
