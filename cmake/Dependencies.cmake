# The system libraries, and the lowest area that links each. scripts/setup installs them.

find_package(Threads REQUIRED)

set(base_LIBRARIES fmt pcre2-8 utf8proc crypto sqlite3 z Threads::Threads ${CMAKE_DL_LIBS})
# net loads libcurl itself, when the first request is made.
set(tui_LIBRARIES cmark-gfm-extensions cmark-gfm)
set(tui_TEST_LIBRARIES vterm)
# Extensions unpack packages and releases.
set(extensions_LIBRARIES archive)
set(web_LIBRARIES gumbo)
set(terminal_LIBRARIES vterm)
