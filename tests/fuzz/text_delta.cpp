// A chunk read in one pass must say what the whole document says of the same fields, also when the scanner and
// the delta it fills were used for the chunks before it: the input's lines are read as the chunks of one reply.

#include "gateway/text_delta.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace {

using namespace qorvane;

// Runs on chunks that the scanner accepted and compares its delta with a full Json parse. A chunk
// that is no JSON, or that holds something the delta has no place for, such as reasoning_details,
// should have been declined and aborts here.
void check(std::string_view chunk, const gateway::TextDelta& delta) {
  const auto event = Json::try_parse(chunk);
  if (!event) std::abort();
  const Json& choice = (*event)["choices"][0];
  const Json& fields = choice["delta"];
  const std::string finish = choice["finish_reason"].truthy() ? choice["finish_reason"].text() : "";
  if (delta.model != (*event)["model"].str() || delta.finish_reason != finish ||
      delta.content != fields["content"].str() || delta.reasoning_content != fields["reasoning_content"].str() ||
      delta.reasoning != fields["reasoning"].str() || !fields["reasoning_details"].is_null() ||
      delta.calls.size() != fields["tool_calls"].items().size()) {
    std::abort();
  }
  // Gathered in the order of the members, since the lists are compared element by element. A null
  // usage passes the test below and, not being among the known names, is expected in this list.
  Strings other_fields;
  for (const auto& [key, value] : event->members()) {
    if (key.starts_with('_') || key == "error" || (key == "usage" && !value.is_null())) std::abort();
    if (!is_one_of(key, {"choices", "id", "object", "created", "model", "system_fingerprint"})) {
      other_fields.push_back(key);
    }
  }
  if (delta.other_fields != other_fields) std::abort();
  for (size_t at = 0; at < delta.calls.size(); ++at) {
    const Json& call = fields["tool_calls"][at];
    // A missing index stays nullopt, so it is not mistaken for an index of 0.
    const std::optional<int64_t> index = call.has("index") ? std::optional(call["index"].as_int()) : std::nullopt;
    const gateway::CallFragment whole{.index = index,
                                      .id = call["id"].text(),
                                      .name = call["function"]["name"].text(),
                                      .arguments = call["function"]["arguments"].text()};
    if (delta.calls[at] != whole || call.has("extra_content")) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  gateway::DeltaScanner scanner;
  gateway::TextDelta delta;
  // With <= the empty chunk after a final newline is read too: "a\n" gives "a" and then "".
  // Without a further newline end is input.size(), and end + 1 leaves the loop.
  for (size_t start = 0; start <= input.size();) {
    const size_t end = std::min(input.find('\n', start), input.size());
    const std::string_view chunk = input.substr(start, end - start);
    // A scan with no history is the reference for the reused scanner and delta, so anything left
    // over from an earlier line shows up as a difference.
    const auto alone = gateway::scan_text_delta(chunk);
    if (scanner.scan(chunk, delta) != alone.has_value()) std::abort();
    if (alone) {
      check(chunk, *alone);
      check(chunk, delta);
    }
    start = end + 1;
  }
  return 0;
}
