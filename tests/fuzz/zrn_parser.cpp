#include "base/utf8.hpp"
#include "workflow/zrn/grammar.hpp"

using namespace qorvane;

/// A source either parses to statements that validate without throwing, or fails at an offset inside it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = decode_lossy({reinterpret_cast<const char*>(data), size});
  try {
    const Json statements = workflow::zrn::parse(text);
    workflow::zrn::validate(statements);
  } catch (const workflow::zrn::ZrnParseError& error) {
    if (error.index() > char_count(text)) std::abort();
  }
  return 0;
}
