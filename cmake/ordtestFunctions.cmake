# The CMake functions of ordtest, for this tree and for the installed package:
#
#   ordtest_add_driver(<name> COMPONENT <target> [NAME <text>])
#     builds, against the library <target> (which provides OrderMGMT.h
#     through its include directories and the OrderMGMT member functions):
#       <name>        the test driver, with the component in it;
#       <name>-serve  the component server, the only other program that
#                     holds the component; its hello names it <text> (by
#                     default <target>);
#     and the tools <name>-explain, -profile, -record, -shrink, -scale and
#     -hunt, which hold no component: each is the tool of ordtest's core, linked
#     under that name, and runs <name>-serve beside it. Of all of them one
#     file is compiled with the component, its adapter (<name>_programs,
#     the only one that includes OrderMGMT.h, with the settings <target>
#     passes on, whatever they are: _GLIBCXX_DEBUG and other settings that
#     change the standard library work, since the adapter hands the rest
#     nothing of the standard library's; -fno-exceptions stops
#     configuration: the server reports the exceptions the component
#     throws). The driver, the server's loop and the tools are built once,
#     with ordtest's own settings. The driver's names are all in namespace
#     ordtest, so the component's sources may use the same names; <name>
#     must differ from <target> and every other target; a component of
#     another shape is told in one line what is expected. C++20 is set on
#     the adapter, and ordtest's warning options are not applied.
#     The target ordtest::gen is the case generator, from the package and
#     from a FetchContent build alike.
#
#   ordtest_add_cases(<name> DIRECTORY <dir> [TIMEOUT <seconds>] [PREFIX <prefix>]
#                     [MEMORY_LIMIT <MiB>] [ENV <NAME[=VALUE]>...])
#     registers a CTest test "<prefix>/<file>" (the prefix is <name> unless
#     given) for every file in <dir> with a .ans beside it. It runs
#     <name>-explain --strict (with --sandbox where this machine gives the
#     server its sandbox, so that a case never passes outside it): the test passes exactly when every check passed
#     and there was at least one, each with an answer entry and none left
#     unread; it fails, showing
#     why, on a failed check, a component failure or a timeout (TIMEOUT
#     seconds of CPU time, default 600; CTest's own limit is set above the
#     tool's, so that the tool's report is what CTest shows), or past its
#     memory limit (MEMORY_LIMIT MiB, default 1024; none, 0, where
#     CMAKE_CXX_FLAGS ask for a sanitizer). The server sees none
#     of the test's environment but the variables ENV names (--env).
#
#   ordtest_add_scale(<name> [EXPECT <Keyword> <class>...] [AGAINST <trusted>]
#                     [SIZES <n0,k>] [TIMEOUT <seconds>] [PREFIX <prefix>])
#     registers a CTest test "<prefix>/scale" that runs <name>-scale (sizes
#     n0,k, default 4000,5; TIMEOUT seconds of CPU time a run, default 10)
#     and fails when a keyword's class is worse than the one EXPECT gives it
#     (O(1), O(log n), O(n), O(n log n) or O(n^2), quoted), or than the
#     class of the same keyword in <trusted>'s build (a name given to
#     ordtest_add_driver), measured alike. An ambiguous class is worse only
#     when even its lesser class is.
#
# ORDTEST_PROGRAM_SOURCE_DIR names the folder of the programs' sources; the
# package's config file sets it, and so does this tree. It is kept as a
# global property, so that the functions work from any directory of the
# build (with FetchContent, ordtest's variables stay in its own directory).
set_property(GLOBAL PROPERTY ORDTEST_PROGRAM_SOURCE_DIR "${ORDTEST_PROGRAM_SOURCE_DIR}")

# The one list of the programs: the tools (each ordtest/tools/<tool>.cpp
# with its main in main/<tool>_main.cpp, compiled once, as
# ordtest::main_<tool>), the sources of the core by layer (ordtest/core, the
# reader, interpreter, checker, output and command line; ordtest/cases, the
# generator, the hunt's streams and the reducer; ordtest/server, the
# protocol; ordtest/process, starting a program, its sandbox and /proc;
# ordtest/run, the run against a server; ordtest/tools), and the part of
# the core compiled with each component. Elsewhere than on Linux only the
# driver is built: the process and run layers need Linux.
macro(_ordtest_programs)
  set(_ORDTEST_TOOLS explain profile record shrink scale hunt)
  set(_ORDTEST_CORE_SOURCES ordtest/core/cli.cpp ordtest/core/input_file.cpp
      ordtest/core/output.cpp ordtest/core/report.cpp ordtest/core/signals.cpp
      ordtest/core/summary.cpp ordtest/core/timing.cpp ordtest/core/token_reader.cpp)
  # The one file compiled with each component: its adapter.
  set(_ORDTEST_COMPONENT_SOURCES ordtest/core/adapter.cpp)
  list(APPEND _ORDTEST_CORE_SOURCES ordtest/core/ordtest.cpp ordtest/core/case_command.cpp
       ordtest/core/command_source.cpp
       ordtest/core/output_file.cpp
       ordtest/cases/gen.cpp ordtest/cases/hunt_stream.cpp ordtest/cases/reduce.cpp)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(_ORDTEST_TOOLS_BUILT ${_ORDTEST_TOOLS})
    list(APPEND _ORDTEST_CORE_SOURCES ordtest/server/protocol.cpp ordtest/run/component_output.cpp
         ordtest/run/conversation.cpp ordtest/run/lockstep.cpp ordtest/run/outcome.cpp
         ordtest/process/capture.cpp ordtest/process/elf.cpp ordtest/process/filter.cpp ordtest/process/proc.cpp ordtest/process/sandbox.cpp ordtest/process/sandbox_init.cpp ordtest/run/server_run.cpp
         ordtest/process/subprocess.cpp ordtest/run/supervision.cpp ordtest/run/tool.cpp
         ordtest/run/transport.cpp ordtest/tools/fit.cpp)
    foreach(tool IN LISTS _ORDTEST_TOOLS)
      list(APPEND _ORDTEST_CORE_SOURCES ordtest/tools/${tool}.cpp)
    endforeach()
    # The tools' parts beside their own file.
    list(APPEND _ORDTEST_CORE_SOURCES ordtest/tools/scale_count.cpp ordtest/tools/scale_draw.cpp
         ordtest/tools/shrink_trusted.cpp ordtest/tools/hunt_keep.cpp)
  else()
    set(_ORDTEST_TOOLS_BUILT "")
  endif()
endmacro()
_ordtest_programs()

function(ordtest_add_driver name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT;NAME" "")
  if(NOT arg_COMPONENT OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: ordtest_add_driver(<name> COMPONENT <target> [NAME <text>])")
  endif()
  if(NOT TARGET "${arg_COMPONENT}")
    message(FATAL_ERROR "ordtest_add_driver(${name}): ${arg_COMPONENT} is not a target")
  endif()
  if(NOT arg_NAME)
    set(arg_NAME "${arg_COMPONENT}")
  endif()
  _ordtest_programs()
  foreach(suffix "" -serve ${_ORDTEST_TOOLS_BUILT} _programs)
    if(NOT suffix STREQUAL "" AND NOT suffix MATCHES "^[-_]")
      set(suffix "-${suffix}")
    endif()
    if(TARGET "${name}${suffix}")
      message(FATAL_ERROR "ordtest_add_driver(${name}): the target ${name}${suffix} exists already; "
                          "the driver's name must differ from the component's target "
                          "(${arg_COMPONENT}) and from every other target, for example "
                          "ordtest_add_driver(${name}-test COMPONENT ${arg_COMPONENT})")
    endif()
  endforeach()
  # The server reports the component's exceptions: it cannot be compiled
  # without them.
  set(component "${arg_COMPONENT}")
  get_target_property(aliased "${component}" ALIASED_TARGET)
  if(aliased)
    set(component "${aliased}")
  endif()
  get_target_property(passed_on "${component}" INTERFACE_COMPILE_OPTIONS)
  if("${passed_on};${CMAKE_CXX_FLAGS}" MATCHES "-fno-exceptions")
    message(FATAL_ERROR "ordtest_add_driver(${name}): ${arg_COMPONENT} passes on -fno-exceptions "
                        "(or CMAKE_CXX_FLAGS holds it); the driver needs exceptions to report "
                        "the ones the component throws. Make the option PRIVATE to "
                        "${arg_COMPONENT}.")
  endif()
  get_property(src GLOBAL PROPERTY ORDTEST_PROGRAM_SOURCE_DIR)
  get_property(own_warnings GLOBAL PROPERTY ORDTEST_OWN_WARNINGS)
  # The component and its adapter, the one file compiled with it (and the
  # only one that includes its header); everything else is built once.
  list(TRANSFORM _ORDTEST_COMPONENT_SOURCES PREPEND "${src}/" OUTPUT_VARIABLE sources)
  add_library(${name}_programs OBJECT ${sources})
  target_compile_definitions(${name}_programs PRIVATE "ORDTEST_COMPONENT_NAME=\"${arg_NAME}\"")
  target_compile_features(${name}_programs PRIVATE cxx_std_20)
  target_link_libraries(${name}_programs PUBLIC ordtest::headers "${arg_COMPONENT}")
  add_executable(${name})
  target_link_libraries(${name} PRIVATE ordtest::main_ordtest ${name}_programs ordtest::core)
  set(programs ${name}_programs ${name})
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    message(STATUS "ordtest_add_driver(${name}): the tools and the server need Linux; "
                   "building ${name} only")
    if(own_warnings)
      target_link_libraries(${name} PRIVATE ordtest_warnings)
    endif()
    return()
  endif()
  # The server: its loop compiled once (ordtest::serve), the component and
  # its adapter.
  add_executable(${name}-serve)
  target_link_libraries(${name}-serve PRIVATE ordtest::serve ${name}_programs ordtest::core)
  list(APPEND programs ${name}-serve)
  # The tools: the core's, under the component's names, beside its server.
  foreach(tool IN LISTS _ORDTEST_TOOLS_BUILT)
    add_executable(${name}-${tool})
    target_link_libraries(${name}-${tool} PRIVATE ordtest::main_${tool})
    add_dependencies(${name}-${tool} ${name}-serve)
    list(APPEND programs ${name}-${tool})
  endforeach()
  if(own_warnings)
    foreach(program IN LISTS programs)
      target_link_libraries(${program} PRIVATE ordtest_warnings)
    endforeach()
  endif()
endfunction()

# Whether this machine gives a component server its sandbox (new user, PID,
# mount and network namespaces for an unprivileged process): then the cases
# run with the sandbox required, so that no case can pass outside it.
if(NOT DEFINED ORDTEST_SANDBOX_WORKS AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_program(_ORDTEST_UNSHARE unshare)
  set(works OFF)
  if(_ORDTEST_UNSHARE)
    execute_process(COMMAND "${_ORDTEST_UNSHARE}" --user --map-user=65534 --pid --mount --net
                            --ipc --uts --fork true
                    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    if(result EQUAL 0)
      set(works ON)
    endif()
  endif()
  set(ORDTEST_SANDBOX_WORKS ${works} CACHE BOOL "Test cases run with the sandbox required")
  if(NOT works)
    message(STATUS "ordtest: this machine gives no sandbox (user namespaces); test cases run "
                   "without one")
  endif()
endif()

# Registers the test of one case: prefix/case runs the explaining program on
# dir/case. Arguments are passed quoted, so that a ';' or '[' in a file name
# stays in it.
function(_ordtest_add_case name prefix dir case timeout memory env)
  set(sandbox "")
  if(ORDTEST_SANDBOX_WORKS)
    set(sandbox --sandbox)
  endif()
  set(passed "")
  foreach(variable IN LISTS env)
    list(APPEND passed --env "${variable}")
  endforeach()
  set(limit "")
  if(NOT memory EQUAL 0)
    set(limit --memory-limit ${memory})
  endif()
  add_test(NAME "${prefix}/${case}"
           COMMAND ${name}-explain --strict --max 20 --timeout ${timeout} ${limit} ${sandbox}
                   ${passed} "${dir}/${case}")
  # The verdict is the tool's exit status. The tool ends the run after
  # timeout seconds of CPU time, or 2 timeout + 1 of real time, and whatever
  # a busy machine took by 4 (2 timeout + 1) + 1: CTest waits longer, so
  # that the tool's own report is what it shows.
  math(EXPR ctest_timeout "8 * ${timeout} + 15")
  set_tests_properties("${prefix}/${case}" PROPERTIES TIMEOUT ${ctest_timeout})
endfunction()

function(ordtest_add_cases name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIRECTORY;TIMEOUT;PREFIX;MEMORY_LIMIT" "ENV")
  if(NOT arg_DIRECTORY OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: ordtest_add_cases(<name> DIRECTORY <dir> [TIMEOUT <seconds>] "
                        "[PREFIX <prefix>] [MEMORY_LIMIT <MiB>] [ENV <NAME[=VALUE]>...])")
  endif()
  if(NOT DEFINED arg_MEMORY_LIMIT)
    # A sanitized build reserves more address space than any limit allows.
    set(arg_MEMORY_LIMIT 1024)
    if("${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize=(address|memory|thread|leak)")
      set(arg_MEMORY_LIMIT 0)
    endif()
  endif()
  if(NOT TARGET ${name}-explain)
    message(FATAL_ERROR "ordtest_add_cases(${name}): call ordtest_add_driver(${name} ...) first")
  endif()
  get_filename_component(dir "${arg_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "ordtest_add_cases(${name}): ${dir} is not a directory")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  if(NOT arg_PREFIX)
    set(arg_PREFIX "${name}")
  endif()
  file(GLOB answer_files RELATIVE "${dir}" CONFIGURE_DEPENDS LIST_DIRECTORIES false
       "${dir}/*.ans")
  # The names are taken from the raw text of the list, split at the ';' that
  # end a name ending in ".ans": list handling would split a name at its
  # own ';', or join names around a '['.
  set(text "${answer_files}")
  set(answer "")
  set(count 0)
  while(NOT text STREQUAL "")
    string(FIND "${text}" ";" at)
    if(at EQUAL -1)
      string(APPEND answer "${text}")
      set(text "")
    else()
      string(SUBSTRING "${text}" 0 ${at} piece)
      math(EXPR next "${at} + 1")
      string(SUBSTRING "${text}" ${next} -1 text)
      string(APPEND answer "${piece}")
    endif()
    if(NOT answer MATCHES "\\.ans$" OR NOT EXISTS "${dir}/${answer}")
      if(NOT text STREQUAL "")
        string(APPEND answer ";")
      endif()
      continue()
    endif()
    string(REGEX REPLACE "\\.ans$" "" case "${answer}")
    set(answer "")
    if(EXISTS "${dir}/${case}" AND NOT IS_DIRECTORY "${dir}/${case}")
      _ordtest_add_case("${name}" "${arg_PREFIX}" "${dir}" "${case}" "${arg_TIMEOUT}"
                        "${arg_MEMORY_LIMIT}" "${arg_ENV}")
      math(EXPR count "${count} + 1")
    endif()
  endwhile()
  if(count EQUAL 0)
    message(WARNING "ordtest_add_cases(${name}): no test case with a .ans beside it in ${dir}")
  endif()
endfunction()

function(ordtest_add_scale name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "AGAINST;SIZES;TIMEOUT;PREFIX" "EXPECT")
  list(LENGTH arg_EXPECT expect_count)
  math(EXPR odd "${expect_count} % 2")
  if(arg_UNPARSED_ARGUMENTS OR odd OR (expect_count EQUAL 0 AND NOT arg_AGAINST))
    message(FATAL_ERROR "usage: ordtest_add_scale(<name> [EXPECT <Keyword> <class>...] "
                        "[AGAINST <trusted>] [SIZES <n0,k>] [TIMEOUT <seconds>] "
                        "[PREFIX <prefix>]), with EXPECT or AGAINST")
  endif()
  if(NOT TARGET ${name}-scale)
    message(FATAL_ERROR "ordtest_add_scale(${name}): call ordtest_add_driver(${name} ...) first")
  endif()
  if(NOT arg_SIZES)
    set(arg_SIZES 4000,5)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 10)
  endif()
  if(NOT arg_PREFIX)
    set(arg_PREFIX "${name}")
  endif()
  set(args --sizes ${arg_SIZES} --timeout ${arg_TIMEOUT})
  if(ORDTEST_SANDBOX_WORKS)
    list(APPEND args --sandbox)
  endif()
  set(at 0)
  while(at LESS expect_count)
    list(GET arg_EXPECT ${at} keyword)
    math(EXPR next "${at} + 1")
    list(GET arg_EXPECT ${next} class)
    list(APPEND args --expect "${keyword}=${class}")
    math(EXPR at "${at} + 2")
  endwhile()
  if(arg_AGAINST)
    if(NOT TARGET ${arg_AGAINST}-serve)
      message(FATAL_ERROR "ordtest_add_scale(${name}): AGAINST ${arg_AGAINST} names no driver "
                          "(call ordtest_add_driver(${arg_AGAINST} ...) first)")
    endif()
    list(APPEND args --against "$<TARGET_FILE:${arg_AGAINST}-serve>")
  endif()
  add_test(NAME "${arg_PREFIX}/scale" COMMAND ${name}-scale ${args})
  # The sizes end at the first run past TIMEOUT; a counted run may take a
  # hundred times a timed one; the trusted build's runs as many again.
  math(EXPR ctest_timeout "2 * (100 * ${arg_TIMEOUT} + 60)")
  set_tests_properties("${arg_PREFIX}/scale" PROPERTIES TIMEOUT ${ctest_timeout})
endfunction()
