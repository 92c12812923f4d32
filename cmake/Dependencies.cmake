# The system libraries, and the lowest area that links each. scripts/setup installs them.

find_package(Threads REQUIRED)

set(base_LIBRARIES fmt pcre2-8 utf8proc z Threads::Threads ${CMAKE_DL_LIBS})
# net loads libcurl itself, when the first request is made. libcrypto, SQLite, libarchive, the HTML parser and the
# terminal emulator load at the first call of one of their functions (base/lazy_library.hpp).
set(tui_LIBRARIES cmark-gfm-extensions cmark-gfm)
set(tui_TEST_LIBRARIES vterm)
# The tests build and sign archives of their own.
set(extensions_TEST_LIBRARIES archive crypto)
# A TLS server and proxies that the lean client is tried against.
set(net_TEST_LIBRARIES ssl crypto)
