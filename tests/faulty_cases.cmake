# Runs the faultycases/ tests with CTest and checks what it shows:
#   cmake -DCTEST=... -DBUILD=... -P faulty_cases.cmake
# Every one of them fails (they are marked WILL_FAIL, so CTest counts them as
# passed), the spinning one with the tool's own timeout report.
execute_process(COMMAND ${CTEST} --test-dir ${BUILD} -R "^faultycases/" -E "markup" -V
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
foreach(expected
        "component failed: timeout, 1 s of CPU time used in SearchByDate 0 9 [(]line 2[)]"
        "check 1 [(]line 3[)]: SearchByDate 0 9 [(]line 2[)] against entry 1 [(]line 1[)]: expected 1"
        "Correctness = n/a [(]no checks were run[)]"
        "note: 1 check found no answer entry left, the first at line 3"
        "100% tests passed, 0 tests failed out of 4")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "CTest did not show '${expected}':\n${out}")
  endif()
endforeach()
if(out MATCHES "Timeout")
  message(FATAL_ERROR "CTest's own limit came first:\n${out}")
endif()
