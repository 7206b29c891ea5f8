# Libraries are globbed so that adding a source file needs no build edit.
# Sources: *.cc/*.c/*.S in the listed folders; tests live under tests/.

add_library(kb_deps INTERFACE)
target_include_directories(kb_deps INTERFACE ${CMAKE_SOURCE_DIR} ${BLAKE3_INCLUDE_DIR})
# LFS sizes are 64-bit integers in the JSON messages.
target_compile_definitions(kb_deps INTERFACE PICOJSON_USE_INT64)
target_link_libraries(kb_deps INTERFACE
  blake3 OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Boost::boost SQLite::SQLite3 CURL::libcurl
  PkgConfig::LUA Threads::Threads rt dl)

function(korvo_library name)
  cmake_parse_arguments(KL "" "" "DIRS;EXTRA;EXCLUDE" ${ARGN})
  set(srcs)
  foreach(dir IN LISTS KL_DIRS)
    file(GLOB found CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cc ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  foreach(extra IN LISTS KL_EXTRA)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${extra})
      list(APPEND srcs ${CMAKE_SOURCE_DIR}/${extra})
    endif()
  endforeach()
  foreach(ex IN LISTS KL_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    # An empty subsystem still needs a linkable archive.
    set(stub ${CMAKE_BINARY_DIR}/stubs/${name}_empty.cc)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(kb_${name} STATIC ${srcs})
  target_link_libraries(kb_${name} PUBLIC kb_deps)
endfunction()
