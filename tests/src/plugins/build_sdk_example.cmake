# Installs the plugin SDK of the build at BUILD_DIR into WORK_DIR/prefix and builds the example
# plugin of EXAMPLE_DIR against it in WORK_DIR/build, as a plugin author would.
file(REMOVE_RECURSE ${WORK_DIR})

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}")
  endif()
endfunction()

run_step("installing the SDK"
  ${CMAKE_COMMAND} --install ${BUILD_DIR} --component obrix_sdk --prefix ${WORK_DIR}/prefix)
foreach(file include/obrix/plugin.h include/obrix/lua_api.h)
  if(NOT EXISTS ${WORK_DIR}/prefix/${file})
    message(FATAL_ERROR "the SDK lacks ${file}")
  endif()
endforeach()
run_step("configuring the example"
  ${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
run_step("building the example" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
if(NOT EXISTS ${WORK_DIR}/build/example_plugin.so)
  message(FATAL_ERROR "the example build made no example_plugin.so")
endif()
