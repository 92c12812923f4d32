// Whatever a program prints must be read without a crash, and the marks of an
// attached command must be found however the output is cut.

#include "base/utf8.hpp"
#include "terminal/command_line.hpp"
#include "terminal/mark_scanner.hpp"
#include "terminal/preview.hpp"
#include "terminal/shell_text.hpp"

namespace {

using namespace qorvane::terminal;

std::string shown_in_chunks(std::string_view bytes, size_t chunk) {
  MarkScanner scanner("\x1b]m;", "t");
  std::string shown = scanner.feed("\x1b]m;start\a");
  for (size_t at = 0; at < bytes.size(); at += chunk) shown += scanner.feed(bytes.substr(at, chunk));
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  clean_output(bytes);
  if (shown_in_chunks(bytes, size) != shown_in_chunks(bytes, 1 + size % 5)) std::abort();

  const std::string text = qorvane::decode_lossy(bytes);
  decode_send_keys(text);
  question_shaped_tail(text);
  ends_in_search(text);
  TerminalPreview().render(text, static_cast<int>(size % 12), 4);
  return 0;
}
