# Configures and builds ordtest against another component directory:
#   cmake -DSOURCE=... -DBINARY=... -DCOMPONENT=... -DCXX=... -DFLAGS=... -P build_component.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}"
          "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
          -DORDTEST_BUILD_TESTS=OFF -DORDTEST_COMPONENT_DIR=${COMPONENT}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} --target ordtest ordtest-explain
                COMMAND_ERROR_IS_FATAL ANY)
