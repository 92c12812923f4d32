#include "base/utf8.hpp"
#include "workflow/zrt/grammar.hpp"

using namespace qorvane;

/// A source either parses to an AST that validates without throwing, or fails at an offset inside it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = decode_lossy({reinterpret_cast<const char*>(data), size});
  try {
    const Json nodes = workflow::zrt::parse(text);
    workflow::zrt::validate(nodes);
  } catch (const workflow::zrt::ZrtParseError& error) {
    if (error.index() > char_count(text)) std::abort();
  }
  return 0;
}
