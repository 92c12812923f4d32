// Any bytes must be read without a crash, and to the same result however they are cut into chunks.

#include "gateway/reply_reader.hpp"

namespace {

using namespace qorvane::gateway;

ChatResult read_in_chunks(std::string_view stream, size_t chunk) {
  ReplyReader reader({.max_tokens = 100, .direct_window = 1000});
  for (size_t at = 0; at < stream.size(); at += chunk) {
    if (!reader.feed(stream.substr(at, chunk))) break;
  }
  reader.salvage(Truncation::stream_dropped, "cut");
  return reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const ChatResult whole = read_in_chunks(stream, size);
  const ChatResult pieces = read_in_chunks(stream, 1 + size % 7);
  if (whole.reply != pieces.reply || whole.tool_calls != pieces.tool_calls ||
      whole.truncation_kind != pieces.truncation_kind) {
    std::abort();
  }
  return 0;
}
