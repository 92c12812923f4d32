// The functions of the HTML parser that the program calls, and its defaults. Only pages read from the web need
// them, so the library loads when the first is parsed.
#include "web/gumbo_library.hpp"

#include "base/lazy_library.hpp"

namespace {

qorvane::LazyLibrary libgumbo("libgumbo.so.1");

}  // namespace

QORVANE_FORWARD(libgumbo, GumboOutput*, gumbo_parse_with_options,
                (const GumboOptions* options, const char* buffer, size_t size), (options, buffer, size))
QORVANE_FORWARD(libgumbo, void, gumbo_destroy_output, (const GumboOptions* options, GumboOutput* output),
                (options, output))
QORVANE_FORWARD(libgumbo, GumboAttribute*, gumbo_get_attribute, (const GumboVector* attributes, const char* name),
                (attributes, name))

namespace qorvane::web {

const GumboOptions& gumbo_defaults() {
  static const GumboOptions& defaults = *lazy_function<const GumboOptions>(libgumbo, "kGumboDefaultOptions");
  return defaults;
}

}  // namespace qorvane::web
