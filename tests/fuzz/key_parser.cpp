// Any bytes must give the same events however they are cut into chunks, and type no control character.

#include "tui/fit.hpp"
#include "tui/keys.hpp"

namespace {

using namespace qorvane::tui;

std::vector<InputEvent> read_in_chunks(std::string_view bytes, size_t chunk) {
  KeyParser parser;
  std::vector<InputEvent> events;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    std::ranges::move(parser.feed(bytes.substr(at, chunk)), std::back_inserter(events));
  }
  std::ranges::move(parser.flush(), std::back_inserter(events));
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto events = read_in_chunks(bytes, size);
  if (events != read_in_chunks(bytes, 1 + size % 5)) std::abort();
  for (const InputEvent& event : events) {
    if (const auto* key = std::get_if<Key>(&event); key && sanitize(key->text) != key->text) std::abort();
  }
  return 0;
}
