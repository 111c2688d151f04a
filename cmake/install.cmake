# Installation: the programs built against the shipped component and the case
# generator, their manual pages, the README and the examples; the CMake
# package (ordtest::core, the programs' sources, the functions); and a Debian
# package of the same.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORDTEST_INSTALL_SOURCEDIR "${CMAKE_INSTALL_DATADIR}/ordtest/src")
set(ORDTEST_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ordtest")

set(ordtest_pages ordtest.1 ordtest-serve.1 ordtest-gen.1)
if(TARGET ordtest-grade)
  list(APPEND ordtest_pages ordtest-grade.1)
endif()
foreach(tool IN LISTS _ORDTEST_TOOLS)
  list(APPEND ordtest_pages ordtest-${tool}.1)
endforeach()
find_program(ORDTEST_GZIP gzip)
foreach(page IN LISTS ordtest_pages)
  set(VERSION ${PROJECT_VERSION})
  configure_file(docs/${page} "${PROJECT_BINARY_DIR}/man/${page}" @ONLY)
  if(ORDTEST_GZIP)
    # Compressed as a distribution has them, the same bytes on every build.
    add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/man/${page}.gz"
                       COMMAND ${ORDTEST_GZIP} -9 -n -c "${PROJECT_BINARY_DIR}/man/${page}"
                               > "${PROJECT_BINARY_DIR}/man/${page}.gz"
                       DEPENDS "${PROJECT_BINARY_DIR}/man/${page}" VERBATIM)
    list(APPEND ordtest_man_files "${PROJECT_BINARY_DIR}/man/${page}.gz")
  else()
    list(APPEND ordtest_man_files "${PROJECT_BINARY_DIR}/man/${page}")
  endif()
endforeach()
add_custom_target(ordtest_manual_pages ALL DEPENDS ${ordtest_man_files})
if(ORDTEST_GZIP)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/changelog.gz"
                     COMMAND ${ORDTEST_GZIP} -9 -n -c "${PROJECT_SOURCE_DIR}/docs/changelog"
                             > "${PROJECT_BINARY_DIR}/changelog.gz"
                     DEPENDS "${PROJECT_SOURCE_DIR}/docs/changelog" VERBATIM)
  add_custom_target(ordtest_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/changelog.gz")
  install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()
install(FILES ${ordtest_man_files} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

set(ordtest_installed_programs ordtest)
if(TARGET ordtest-serve)
  list(APPEND ordtest_installed_programs ordtest-serve)
endif()
foreach(tool IN LISTS _ORDTEST_TOOLS_BUILT)
  list(APPEND ordtest_installed_programs ordtest-${tool})
endforeach()
if(TARGET ordtest-grade)
  # ordtest-grade and its kit: what a submission is compiled and linked with.
  list(APPEND ordtest_installed_programs ordtest-grade)
  install(DIRECTORY "${PROJECT_BINARY_DIR}/grade-kit/"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/ordtest/grade-kit")
endif()
install(TARGETS ${ordtest_installed_programs} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS ordtest-gen EXPORT ordtestTargets RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(DIRECTORY examples DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The package a user's build finds with find_package(ordtest).
set(ordtest_tool_mains "")
foreach(tool IN LISTS _ORDTEST_TOOLS_BUILT)
  list(APPEND ordtest_tool_mains ordtest_main_${tool})
endforeach()
list(APPEND ordtest_tool_mains ordtest_main_ordtest)
if(TARGET ordtest_serve)
  list(APPEND ordtest_tool_mains ordtest_serve)
endif()
install(TARGETS ordtest_core ordtest_headers ${ordtest_tool_mains} EXPORT ordtestTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        OBJECTS DESTINATION "${CMAKE_INSTALL_LIBDIR}/ordtest")
install(DIRECTORY driver/ordtest/ DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/ordtest"
        FILES_MATCHING PATTERN "*.h")
install(FILES "${PROJECT_BINARY_DIR}/generated/ordtest/core/version.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/ordtest/core")
# What ordtest_add_driver compiles in a user's build: the adapter, with the
# component, in its folder, as the list names it.
foreach(file IN LISTS _ORDTEST_COMPONENT_SOURCES)
  get_filename_component(folder "${file}" DIRECTORY)
  install(FILES "driver/${file}" DESTINATION "${ORDTEST_INSTALL_SOURCEDIR}/${folder}")
endforeach()

install(EXPORT ordtestTargets NAMESPACE ordtest:: DESTINATION "${ORDTEST_INSTALL_CMAKEDIR}")
configure_package_config_file(cmake/ordtestConfig.cmake.in
                              "${PROJECT_BINARY_DIR}/ordtestConfig.cmake"
                              INSTALL_DESTINATION "${ORDTEST_INSTALL_CMAKEDIR}"
                              PATH_VARS ORDTEST_INSTALL_SOURCEDIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/ordtestConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/ordtestConfig.cmake"
              "${PROJECT_BINARY_DIR}/ordtestConfigVersion.cmake" cmake/ordtestFunctions.cmake
        DESTINATION "${ORDTEST_INSTALL_CMAKEDIR}")

# The Debian package.
install(FILES LICENSE DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME copyright)
set(CPACK_PACKAGE_NAME ordtest)
set(CPACK_PACKAGE_VENDOR "ordtest developers")
set(CPACK_PACKAGE_CONTACT "ordtest developers <ordtest@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ordtest developers <ordtest@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test driver for an order-management component")
set(CPACK_PACKAGE_DESCRIPTION
    "ordtest runs a test case of order commands against an OrderMGMT component,\n\
checks every search result against an answer file and prints the CPU time and\n\
the percentage of checks passed. ordtest-explain shows which checks failed and\n\
why, and names the command at which a component crashed, threw or hung;\n\
ordtest-profile shows where the component's time goes; ordtest-record writes\n\
answer files from a trusted component; ordtest-shrink reduces a failing case\n\
to the few commands that fail; ordtest-scale fits how each operation's cost\n\
grows; ordtest-hunt runs a trusted component and one's own in lockstep on\n\
streams made to break them and shrinks what differs; ordtest-gen writes\n\
random test cases. The tools run the component in a sandbox of its own.\n\
The CMake package builds all of them against a component of one's own.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ordtest)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A project built against the package links the core, and the core the
# sandbox's filter.
if(ORDTEST_SECCOMP_LIBRARY)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libseccomp-dev")
endif()
# ordtest-scale counts instructions with valgrind, and fits times without.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "valgrind")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
