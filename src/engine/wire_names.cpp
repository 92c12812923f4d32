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
  // The prompt stays the same from step to step, and so do the names while the registry does.
  struct Last {
    std::shared_ptr<const tools::NameMap> wire_of;
    std::string text, canonical;
  };
  thread_local Last last;
  const auto wire_of = tools::wire_names(unified());
  if (last.wire_of == wire_of && last.text == text) return last.canonical;
  std::string canonical = dotted_word.replace(text, [&](const Regex::Match& match) {
    const auto known = wire_of->find(match.str());
    return known == wire_of->end() ? match.str() : known->second;
  });
  last = {wire_of, std::string(text), canonical};
  return canonical;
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
