#pragma once

#include <gumbo.h>

namespace qorvane::web {

/// The parser's own defaults. The parser loads at the first page that is parsed (gumbo_library.cpp).
const GumboOptions& gumbo_defaults();

}  // namespace qorvane::web
