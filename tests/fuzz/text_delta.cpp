// A chunk read in one pass must say what the whole document says of the same fields.

#include "gateway/text_delta.hpp"

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qorvane;
  const std::string_view chunk(reinterpret_cast<const char*>(data), size);
  const auto delta = gateway::scan_text_delta(chunk);
  if (!delta) return 0;
  const auto event = Json::try_parse(chunk);
  if (!event) std::abort();
  const Json& choice = (*event)["choices"][0];
  const Json& fields = choice["delta"];
  const std::string finish = choice["finish_reason"].truthy() ? choice["finish_reason"].text() : "";
  if (delta->model != (*event)["model"].str() || delta->finish_reason != finish ||
      delta->content != fields["content"].str() || delta->reasoning_content != fields["reasoning_content"].str() ||
      delta->reasoning != fields["reasoning"].str() || !fields["tool_calls"].is_null() ||
      !fields["reasoning_details"].is_null()) {
    std::abort();
  }
  return 0;
}
