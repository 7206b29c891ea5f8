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
