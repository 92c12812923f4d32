// Any Markdown must be drawn at any width, without a control sequence of its own.

#include "tui/markdown.hpp"

#include "tui/console.hpp"
#include "tui/fit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qorvane::tui;
  const auto target = Console::capturing({.width = 1 + static_cast<int>(size % 50)});
  target->print(Markdown({reinterpret_cast<const char*>(data), size}));
  if (sanitize(target->captured()) != target->captured()) std::abort();
  return 0;
}
