// A chunk read in one pass must say what the whole document says of the same fields.

#include "gateway/text_delta.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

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
      delta->reasoning != fields["reasoning"].str() || !fields["reasoning_details"].is_null() ||
      delta->calls.size() != fields["tool_calls"].items().size()) {
    std::abort();
  }
  Strings other_fields;
  for (const auto& [key, value] : event->members()) {
    if (key.starts_with('_') || key == "error" || (key == "usage" && !value.is_null())) std::abort();
    if (!is_one_of(key, {"choices", "id", "object", "created", "model", "system_fingerprint"})) {
      other_fields.push_back(key);
    }
  }
  if (delta->other_fields != other_fields) std::abort();
  for (size_t at = 0; at < delta->calls.size(); ++at) {
    const Json& call = fields["tool_calls"][at];
    const std::optional<int64_t> index = call.has("index") ? std::optional(call["index"].as_int()) : std::nullopt;
    const gateway::CallFragment whole{.index = index,
                                      .id = call["id"].text(),
                                      .name = call["function"]["name"].text(),
                                      .arguments = call["function"]["arguments"].text()};
    if (delta->calls[at] != whole || call.has("extra_content")) std::abort();
  }
  return 0;
}
