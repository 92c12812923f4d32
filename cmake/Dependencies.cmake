# The system libraries, and the lowest area that links each. scripts/setup installs them.

find_package(Threads REQUIRED)

set(base_LIBRARIES pcre2-8 utf8proc z Threads::Threads ${CMAKE_DL_LIBS})
# net loads libcurl itself, when the first request is made. libcrypto, SQLite, libarchive, the HTML parser and the
# terminal emulator load at the first call of one of their functions (base/lazy_library.hpp).
set(tui_LIBRARIES cmark-gfm-extensions cmark-gfm)
# The programs take these from their static archives where the system has them: each shared library is one more
# file that the loader maps, relocates and binds at every start. The modules, which are shared objects themselves,
# keep the shared ones.
set(QORVANE_STATIC_ARCHIVES "")
foreach(library cmark-gfm-extensions cmark-gfm pcre2-8 utf8proc z)
  find_library(static_${library} NAMES lib${library}.a)
  if(static_${library})
    list(APPEND QORVANE_STATIC_ARCHIVES ${static_${library}})
  endif()
endforeach()
set(tui_TEST_LIBRARIES vterm)
# The tests build and sign archives of their own.
set(extensions_TEST_LIBRARIES archive crypto)
# A TLS server and proxies that the lean client is tried against.
set(net_TEST_LIBRARIES ssl crypto)
