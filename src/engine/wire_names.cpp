#include "engine/wire_names.hpp"

#include "base/regex.hpp"
#include "foundation/runtime_config.hpp"
#include "tools/catalog/wire.hpp"

namespace qorvane::engine {
namespace {

bool unified() { return foundation::config_flag("use_unified_catalog"); }

}  // namespace

std::string canonicalize_prompt_tool_names(std::string_view text) {
  static const Regex dotted_word(R"((?<![\w.-])[\w-]++\.[\w.-]++)");
  const auto wire_of = tools::wire_names(unified());
  return dotted_word.replace(text, [&](const Regex::Match& match) {
    const auto known = wire_of->find(match.str());
    return known == wire_of->end() ? match.str() : known->second;
  });
}

runtime::Message canonicalize_message(const runtime::Message& message) {
  if (message.tool_calls().empty()) return message;
  Json record = message.json();
  for (Json& call : record.slot("tool_calls").mutable_items()) {
    const std::string name = call["function"]["name"].str();
    if (!name.empty()) call.slot("function").set("name", tools::wire_name(name, unified()));
  }
  return runtime::Message(std::move(record));
}

}  // namespace qorvane::engine
