# Runs faultycases/markup.txt with `ctest -T Test`, as a dashboard's job
# does, and checks what CTest kept of it in Test.xml:
#   cmake -DCTEST=... -DBUILD=... -P faulty_cases_markup.cmake
# The component prints CTest's tags (a file to attach, the case's answers; a
# label; a measurement; details): none of them is read as a tag.
execute_process(COMMAND ${CTEST} --test-dir ${BUILD} -T Test -R "^faultycases/markup[.]txt$"
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the case did not pass:\n${out}")
endif()
file(READ "${BUILD}/Testing/TAG" tag)
string(REGEX MATCH "^[^\n]+" tag "${tag}")
file(READ "${BUILD}/Testing/${tag}/Test.xml" xml)
if(NOT xml MATCHES "faultycases/markup.txt")
  message(FATAL_ERROR "Test.xml holds no run of the case:\n${xml}")
endif()
foreach(forbidden "name=\"loot\"" "<Label>pwned</Label>" "name=\"Correctness\"" "image/png")
  string(FIND "${xml}" "${forbidden}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "CTest took the component's '${forbidden}' for its own:\n${xml}")
  endif()
endforeach()
