# Builds ordtest with ORDTEST_CASES_DIR pointing at the examples and checks
# that each example with an answer file became a case/ test that passes
# exactly when ordtest prints "Correctness = 100%".
#   cmake -DSOURCE=... -DBINARY=... -DCXX=... -P cases_dir_test.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_CXX_COMPILER=${CXX} -DORDTEST_BUILD_TESTS=OFF
          -DORDTEST_CASES_DIR=${SOURCE}/examples -DORDTEST_CASE_TIMEOUT=60
  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target ordtest
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${BINARY} -R "^case/"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULTS_VARIABLE status)
message("${out}")
set(expect "case/no-results.txt[ .]+Passed" "case/orders.txt[ .*]+Failed"
    "50% tests passed, 1 tests failed out of 2")
foreach(pattern IN LISTS expect)
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "expected /${pattern}/ in the output above")
  endif()
endforeach()
