# Installs the build at BUILD_DIR into WORK_DIR/prefix as a user would, checks that the loader,
# the SDK, the docs and the example framework are there, starts the installed stand-in game
# with the installed loader and framework, and makes the release tarball with tools/release.sh.
file(REMOVE_RECURSE ${WORK_DIR})

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out
    WORKING_DIRECTORY ${WORK_DIR})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(installed
  lib/mox/libmox.so
  include/obrix/plugin.h include/obrix/lua_api.h lib/cmake/ObrixPlugin/ObrixPluginConfig.cmake
  share/doc/mox/README.md share/doc/mox/players.md share/doc/mox/mods.md
  share/doc/mox/formats.md share/doc/mox/lua-api/README.md share/doc/mox/wren-api/README.md
  share/mox/base/base.lua share/mox/base/wren/base.wren share/mox/base/wren/api/tweaks.wren
  share/doc/mox/examples/mods/journal/main.lua share/doc/mox/examples/plugin/example_plugin.cpp)

file(MAKE_DIRECTORY ${WORK_DIR})
run_step("installing" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
foreach(file ${installed})
  if(NOT EXISTS ${WORK_DIR}/prefix/${file})
    message(FATAL_ERROR "the installation lacks ${file}")
  endif()
endforeach()

# The SDK's headers are the ones the loader is built with, not copies of another folder.
foreach(header plugin.h lua_api.h)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
      ${WORK_DIR}/prefix/include/obrix/${header} ${SOURCE_DIR}/include/obrix/${header}
    RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "the installed include/obrix/${header} is not the tree's")
  endif()
endforeach()

# A game folder with the installed framework and one mod, run with the installed loader.
set(game ${WORK_DIR}/game)
file(COPY ${WORK_DIR}/prefix/share/mox/base DESTINATION ${game}/mods)
file(WRITE ${game}/mods/hello/mod.txt "name: Hello\n")
file(WRITE ${game}/mods/hello/main.lua "local mod = ...\nmod.log('installed and loaded')\n")
set(preload ${WORK_DIR}/prefix/lib/mox/libmox.so)
if(PRELOAD_RUNTIME)
  set(preload "${PRELOAD_RUNTIME}:${preload}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${preload} ${HOST_EXE}
  WORKING_DIRECTORY ${game} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0 OR NOT out MATCHES "Lua: \\[hello\\] installed and loaded")
  message(FATAL_ERROR "the installed loader and framework did not load the mod (${result}):\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env MOX_BUILD_DIR=${BUILD_DIR}
    ${SOURCE_DIR}/tools/release.sh --no-build ${WORK_DIR}/package
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB tarballs ${WORK_DIR}/package/mox-*-linux-x86_64.tar.gz)
list(LENGTH tarballs count)
if(NOT result EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "tools/release.sh made no release tarball (${result}):\n${out}")
endif()
run_step("listing the tarball" tar tzf ${tarballs})
if(NOT step_output MATCHES "^mox-[^/\n]*/README.md\n|\nmox-[^/\n]*/README.md\n")
  message(FATAL_ERROR "the release tarball lacks its top-level README.md:\n${step_output}")
endif()
foreach(file lib/mox/libmox.so share/doc/mox/players.md share/mox/base/base.lua
    share/mox/base/wren/base.wren include/obrix/plugin.h include/obrix/lua_api.h)
  if(NOT step_output MATCHES "/${file}\n")
    message(FATAL_ERROR "the release tarball lacks ${file}:\n${step_output}")
  endif()
endforeach()
