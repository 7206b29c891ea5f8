# The Lua modules of script/lcurl_lua, compiled into kb_script as text.
file(GLOB lcurl_lua CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/script/lcurl_lua/*.lua)
set(lcurl_lua_cc ${CMAKE_BINARY_DIR}/generated/lcurl_lua.cc)
add_custom_command(OUTPUT ${lcurl_lua_cc}
  COMMAND ${CMAKE_COMMAND} -DDIR=${CMAKE_SOURCE_DIR}/script/lcurl_lua -DOUT=${lcurl_lua_cc}
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedLua.cmake
  DEPENDS ${lcurl_lua} ${CMAKE_SOURCE_DIR}/cmake/EmbedLua.cmake
  COMMENT "Embedding the cURL Lua modules"
  VERBATIM)
target_sources(kb_script PRIVATE ${lcurl_lua_cc})

# argparse, from Debian's lua-argparse, read at build time into a generated
# source (never committed).
set(ARGPARSE_LUA /usr/share/lua/5.3/argparse.lua CACHE FILEPATH "argparse.lua to embed")
if(NOT EXISTS ${ARGPARSE_LUA})
  message(FATAL_ERROR "argparse.lua not found at ${ARGPARSE_LUA} (Debian package lua-argparse)")
endif()
set(argparse_lua_cc ${CMAKE_BINARY_DIR}/generated/argparse_lua.cc)
add_custom_command(OUTPUT ${argparse_lua_cc}
  COMMAND ${CMAKE_COMMAND} -DFILES=${ARGPARSE_LUA} -DOUT=${argparse_lua_cc}
          -DPREFIX=argparse -DHEADER=script/v9modules.h
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedLua.cmake
  DEPENDS ${ARGPARSE_LUA} ${CMAKE_SOURCE_DIR}/cmake/EmbedLua.cmake
  COMMENT "Embedding argparse"
  VERBATIM)
target_sources(kb_script PRIVATE ${argparse_lua_cc})

# cjson and cjson.safe, from Debian's lua-cjson-dev.
find_library(LUA_CJSON_LIB NAMES liblua5.3-cjson.a lua5.3-cjson REQUIRED)
target_link_libraries(kb_script PUBLIC ${LUA_CJSON_LIB})
