#pragma once

namespace qorvane::web {

/// Lets web fetch read a page that the plain request could not, from a browser session of its own.
void install_page_renderer();

}  // namespace qorvane::web
