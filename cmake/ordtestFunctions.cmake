# The CMake functions of ordtest, for this tree and for the installed package:
#
#   ordtest_add_driver(<name> COMPONENT <target>)
#     builds <name> (ordtest), <name>-explain, <name>-profile and <name>-record
#     against the library <target>, which provides OrderMGMT.h through its
#     include directories and the OrderMGMT member functions.
#
#   ordtest_add_cases(<name> DIRECTORY <dir> [TIMEOUT <seconds>] [PREFIX <prefix>])
#     registers a CTest test "<prefix>/<file>" (the prefix is <name> unless
#     given) for every file in <dir> with a
#     .ans beside it; it passes when the run completes with Correctness = 100%
#     and shows which checks failed (through <name>-explain) when it does not.
#
# ORDTEST_PROGRAM_SOURCE_DIR names the folder of the programs' sources; the
# package's config file sets it, and so does this tree. It is kept as a
# global property, so that the functions work from any directory of the
# build (with FetchContent, ordtest's variables stay in its own directory).
set_property(GLOBAL PROPERTY ORDTEST_PROGRAM_SOURCE_DIR "${ORDTEST_PROGRAM_SOURCE_DIR}")

# The programs built for a component: the suffix of each and its sources.
macro(_ordtest_programs)
  set(_ORDTEST_PROGRAMS "" "-explain" "-profile" "-record")
  set(_ORDTEST_PROGRAM_MAIN_ "ordtest_main.cpp")
  set(_ORDTEST_PROGRAM_MAIN_-explain "explain_main.cpp")
  set(_ORDTEST_PROGRAM_MAIN_-profile "profile_main.cpp")
  set(_ORDTEST_PROGRAM_MAIN_-record "record_main.cpp")
  set(_ORDTEST_PROGRAM_SOURCES ordtest.cpp explain.cpp profile.cpp record.cpp)
endmacro()
_ordtest_programs()

function(ordtest_add_driver name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  if(NOT arg_COMPONENT OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: ordtest_add_driver(<name> COMPONENT <target>)")
  endif()
  if(NOT TARGET "${arg_COMPONENT}")
    message(FATAL_ERROR "ordtest_add_driver(${name}): ${arg_COMPONENT} is not a target")
  endif()
  _ordtest_programs()
  get_property(src GLOBAL PROPERTY ORDTEST_PROGRAM_SOURCE_DIR)
  list(TRANSFORM _ORDTEST_PROGRAM_SOURCES PREPEND "${src}/" OUTPUT_VARIABLE sources)
  add_library(${name}_programs STATIC ${sources})
  target_link_libraries(${name}_programs PUBLIC ordtest::core "${arg_COMPONENT}"
                        PRIVATE $<TARGET_NAME_IF_EXISTS:ordtest_warnings>)
  target_compile_features(${name}_programs PUBLIC cxx_std_20)
  foreach(suffix IN LISTS _ORDTEST_PROGRAMS)
    add_executable(${name}${suffix} "${src}/${_ORDTEST_PROGRAM_MAIN_${suffix}}")
    target_link_libraries(${name}${suffix} PRIVATE ${name}_programs
                          $<TARGET_NAME_IF_EXISTS:ordtest_warnings>)
  endforeach()
endfunction()

# Registers the test of one case: prefix/case runs the explaining program on
# dir/case. Arguments are passed quoted, so that a ';' or '[' in a file name
# stays in it.
function(_ordtest_add_case name prefix dir case timeout)
  add_test(NAME "${prefix}/${case}"
           COMMAND ${name}-explain --max 20 --timeout ${timeout} "${dir}/${case}")
  # The explaining run ends with "Correctness = 100%" exactly when every
  # check passed; after a crash, an exception or a timeout of the component
  # it ends with its report instead.
  set_tests_properties("${prefix}/${case}" PROPERTIES
                       PASS_REGULAR_EXPRESSION "(^|\n)Correctness = 100%\n" TIMEOUT ${timeout})
endfunction()

function(ordtest_add_cases name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIRECTORY;TIMEOUT;PREFIX" "")
  if(NOT arg_DIRECTORY OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "usage: ordtest_add_cases(<name> DIRECTORY <dir> [TIMEOUT <seconds>] [PREFIX <prefix>])")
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
      _ordtest_add_case("${name}" "${arg_PREFIX}" "${dir}" "${case}" "${arg_TIMEOUT}")
      math(EXPR count "${count} + 1")
    endif()
  endwhile()
  if(count EQUAL 0)
    message(WARNING "ordtest_add_cases(${name}): no test case with a .ans beside it in ${dir}")
  endif()
endfunction()
