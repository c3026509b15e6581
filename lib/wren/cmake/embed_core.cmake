# Writes the C++ unit that holds the core library's Wren half. Run as a script:
#   cmake -DSOURCE=<core.wren> -DOUT=<unit to write> -P embed_core.cmake
file(READ ${SOURCE} text)
if(text MATCHES "\\)WREN\"")
  message(FATAL_ERROR "${SOURCE} holds the closing delimiter )WREN\"")
endif()
set(body "// Generated from ${SOURCE} by embed_core.cmake: edit the .wren file, not this.\n")
string(APPEND body "#include \"core_source.h\"\n\nnamespace wren {\n\n")
string(APPEND body "const char* coreModuleSource() {\n  return R\"WREN(${text})WREN\";\n}\n\n")
string(APPEND body "}  // namespace wren\n")
file(WRITE ${OUT}.tmp "${body}")
# Rewritten only when changed, so an unchanged text does not rebuild the library.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
