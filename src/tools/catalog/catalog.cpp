#include "tools/catalog/catalog.hpp"

#include "base/data.hpp"

namespace qorvane::tools {

Catalog::Catalog(const Json& document) {
  for (const Json& entry : document["tools"].items()) {
    if (entry["name"].str().empty()) throw ValueError("a catalogue entry has no name");
    const std::string& alias = entry["aliases"]["qorvane_cli"].str();
    if (!alias.empty()) canonical_[alias] = entry["name"].str();
  }
}

const Catalog& Catalog::load() try {
  static const Catalog shipped(data_json("agent_tools/catalog.json"));
  return shipped;
} catch (const Error&) {
  static const Catalog empty;
  return empty;
}

std::optional<std::string> Catalog::canonical(std::string_view tool) const {
  const auto entry = canonical_.find(tool);
  if (entry == canonical_.end()) return std::nullopt;
  return entry->second;
}

std::string display_name(std::string_view tool) { return Catalog::load().canonical(tool).value_or(std::string(tool)); }

}  // namespace qorvane::tools
