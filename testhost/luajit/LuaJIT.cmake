# Provides the imported library `luajit_static` and LUAJIT_MODE (nogc64 or gc64) for the host.
# The source package is fetched once per build folder (at configure time, so the fallback can be
# decided here) and built once, as a custom command with a stamp.

set(LUAJIT_ROOT ${CMAKE_BINARY_DIR}/luajit)
set(LUAJIT_FETCH_STAMP ${LUAJIT_ROOT}/fetched.stamp)
set(LUAJIT_FETCH_LOG ${LUAJIT_ROOT}/fetch.log)

if(NOT EXISTS ${LUAJIT_FETCH_STAMP})
  file(MAKE_DIRECTORY ${LUAJIT_ROOT})
  message(STATUS "Fetching the LuaJIT source package into ${LUAJIT_ROOT}")
  execute_process(
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/fetch_luajit.sh ${LUAJIT_ROOT}
    RESULT_VARIABLE fetch_result
    OUTPUT_FILE ${LUAJIT_FETCH_LOG}
    ERROR_FILE ${LUAJIT_FETCH_LOG})
  if(fetch_result EQUAL 0)
    file(TOUCH ${LUAJIT_FETCH_STAMP})
  endif()
endif()

if(EXISTS ${LUAJIT_FETCH_STAMP})
  set(LUAJIT_MODE nogc64)
  set(LUAJIT_SOURCE ${LUAJIT_ROOT}/source)
  set(LUAJIT_INCLUDE_DIR ${LUAJIT_SOURCE}/src)
  set(LUAJIT_LIBRARY ${LUAJIT_SOURCE}/src/libluajit.a)
  set(LUAJIT_BUILD_STAMP ${LUAJIT_ROOT}/built.stamp)
  # In a Makefile build the inner make joins the outer one's job server.
  if(CMAKE_GENERATOR MATCHES "Make")
    set(luajit_make "$(MAKE)")
  else()
    include(ProcessorCount)
    ProcessorCount(luajit_jobs)
    set(luajit_make make -j${luajit_jobs})
  endif()
  # GC64 is this version's default on x64; the engine's VM uses 32-bit object references.
  add_custom_command(
    OUTPUT ${LUAJIT_BUILD_STAMP}
    BYPRODUCTS ${LUAJIT_LIBRARY}
    COMMAND ${luajit_make} -C ${LUAJIT_SOURCE} BUILDMODE=static CC=${CMAKE_C_COMPILER}
            XCFLAGS=-DLUAJIT_DISABLE_GC64
    COMMAND ${CMAKE_COMMAND} -E touch ${LUAJIT_BUILD_STAMP}
    COMMENT "Building LuaJIT (static, 32-bit object references)"
    VERBATIM)
  add_custom_target(luajit_build DEPENDS ${LUAJIT_BUILD_STAMP})
else()
  set(LUAJIT_MODE gc64)
  set(LUAJIT_INCLUDE_DIR /usr/include/luajit-2.1)
  set(LUAJIT_LIBRARY /usr/lib/x86_64-linux-gnu/libluajit-5.1.a)
  message(WARNING
    "The LuaJIT source package could not be fetched (see ${LUAJIT_FETCH_LOG}). Falling back to "
    "the distribution's static LuaJIT, which uses 64-bit object references (GC64): tests that "
    "rely on the engine's 32-bit value slots will skip. Delete ${LUAJIT_ROOT} to retry the fetch.")
  if(NOT EXISTS ${LUAJIT_LIBRARY} OR NOT EXISTS ${LUAJIT_INCLUDE_DIR}/lua.hpp)
    message(FATAL_ERROR "No fallback either: install libluajit-5.1-dev.")
  endif()
  add_custom_target(luajit_build)
endif()

add_library(luajit_static STATIC IMPORTED GLOBAL)
set_target_properties(luajit_static PROPERTIES IMPORTED_LOCATION ${LUAJIT_LIBRARY})
add_dependencies(luajit_static luajit_build)
message(STATUS "LuaJIT mode: ${LUAJIT_MODE}")
