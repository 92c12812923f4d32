# The system libraries, and the lowest area that links each. scripts/setup installs them.

find_package(Threads REQUIRED)

set(base_LIBRARIES fmt pcre2-8 utf8proc crypto z Threads::Threads ${CMAKE_DL_LIBS})
# net loads libcurl itself, when the first request is made, and base loads SQLite and libarchive when they are
# first called (base/sqlite_library.cpp, base/archive_library.cpp).
set(tui_LIBRARIES cmark-gfm-extensions cmark-gfm)
set(tui_TEST_LIBRARIES vterm)
# The tests build archives of their own.
set(extensions_TEST_LIBRARIES archive)
set(web_LIBRARIES gumbo)
set(terminal_LIBRARIES vterm)
