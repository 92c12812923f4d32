# Compiler, linker and cache settings. The paths that reach the compiler are kept relative, so that
# a second checkout builds from the first one's cache.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_COMPILE_OPTIONS_PIE ${CMAKE_CXX_COMPILE_OPTIONS_PIC})  # one precompiled header serves all targets
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <OBJECTS>")  # thin archives: nothing is copied
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "")

find_program(CCACHE ccache)
if(CCACHE)
  # No include_file_mtime or include_file_ctime sloppiness: ccache must refuse to store an object when a header
  # changed after its compile began, or an edit made during a build leaves an object that is stale for its key.
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_PCH_EXTSUM=1 CCACHE_DEPEND=1
    CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE})
endif()

add_compile_options(
  -Wall -Wextra -Werror -Wimplicit-fallthrough -Wnon-virtual-dtor
  -Wno-missing-field-initializers -Wno-missing-designated-field-initializers
  -ffunction-sections -fdata-sections -fno-semantic-interposition
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. "SHELL:-Xclang -fno-pch-timestamp")
set(QORVANE_LINK_ORDER "" CACHE FILEPATH "Functions that lld places first in the programs, in the order given")
if(QORVANE_LINK_ORDER)
  # The code that start-up and a short task run, together in a few pages: each page of code touched elsewhere
  # brings its neighbours in, and the pages of a program scattered over ten megabytes stay resident.
  add_link_options(-fuse-ld=lld LINKER:--gc-sections LINKER:--as-needed
    LINKER:--symbol-ordering-file=${QORVANE_LINK_ORDER} LINKER:--no-warn-symbol-ordering)
  # The loader reads the relative relocations packed, a few kilobytes in place of some 300. (mold, here, packs
  # them without naming the loader's support for it, which the loader then refuses.)
  add_link_options(LINKER:-z,pack-relative-relocs)
else()
  add_link_options(-fuse-ld=mold LINKER:--gc-sections LINKER:--as-needed)
endif()
include_directories(src)

if(QORVANE_SANITIZE)
  add_compile_options(-fsanitize=${QORVANE_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QORVANE_SANITIZE})
endif()
if(QORVANE_SANITIZE MATCHES address)
  add_compile_options(-fsanitize=fuzzer-no-link)  # the coverage that guides the fuzz targets
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# ccache hashes the .sum file in place of the precompiled header, so it must follow the headers' content.
set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
separate_arguments(preset_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
function(qorvane_add_pch target header)
  set(sum ${CMAKE_BINARY_DIR}/CMakeFiles/${target}.dir/cmake_pch.hxx.pch.sum)
  add_custom_command(OUTPUT ${sum} DEPFILE ${sum}.d
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 ${preset_flags} -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}/tests
      -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -E -P -dD -MD -MF ${sum}.d -MT ${sum}
      -xc++-header ${CMAKE_SOURCE_DIR}/${header} -o ${sum})
  add_library(${target} OBJECT src/pch.cpp ${sum})
  string(REGEX REPLACE "^[a-z]+/(.*)" "\\1" include_name ${header})
  target_precompile_headers(${target} PRIVATE <${include_name}>)
endfunction()
qorvane_add_pch(pch src/pch.hpp)
