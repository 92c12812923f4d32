// Any markup must print without a control sequence of its own, and any escaped text must come back as it was.

#include "tui/console.hpp"
#include "tui/fit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qorvane::tui;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto target = Console::capturing({.width = 1 + static_cast<int>(size % 30)});
  target->print(text);
  target->print(Text::from_ansi(text));
  if (sanitize(target->captured()) != target->captured()) std::abort();
  if (strip_markup(styled(text, "bold")) != text) std::abort();
  return 0;
}
