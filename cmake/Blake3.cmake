# BLAKE3's reference C implementation ships inside Debian's librust-blake3-dev;
# build it from that installed location rather than keeping a copy.
file(GLOB BLAKE3_CANDIDATES /usr/share/cargo/registry/blake3-*/c/blake3.h)
if(NOT BLAKE3_CANDIDATES)
  message(FATAL_ERROR "BLAKE3 C sources not found: apt-get install librust-blake3-dev")
endif()
list(SORT BLAKE3_CANDIDATES)
list(GET BLAKE3_CANDIDATES -1 BLAKE3_HEADER)
get_filename_component(BLAKE3_INCLUDE_DIR ${BLAKE3_HEADER} DIRECTORY)
set(BLAKE3_INCLUDE_DIR ${BLAKE3_INCLUDE_DIR} CACHE INTERNAL "")

set(b3 ${BLAKE3_INCLUDE_DIR})
add_library(blake3 STATIC
  ${b3}/blake3.c ${b3}/blake3_dispatch.c ${b3}/blake3_portable.c
  ${b3}/blake3_sse2_x86-64_unix.S ${b3}/blake3_sse41_x86-64_unix.S
  ${b3}/blake3_avx2_x86-64_unix.S ${b3}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 PUBLIC ${b3})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Third-party code: no project warnings, no sanitizer noise from hand-written assembly.
target_compile_options(blake3 PRIVATE -w)
