#include "runtime/session_id.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::runtime {

std::string safe_id(std::string_view id) {
  static const Regex unfit("[^A-Za-z0-9_-]");
  const std::string safe = unfit.replace(trim(id), "-").substr(0, 64);
  return safe.empty() ? random_hex(16) : safe;
}

std::string ensure_session_id(AgentState& state) {
  return state.update([](Json& record) {
    std::string id = safe_id(record["_session_id"].text());
    record.set("_session_id", id);
    return id;
  });
}

std::string task_directory(const AgentState& state) {
  return state.text("_task_cwd", state.text("cwd", current_dir().native()));
}

std::string normalize_fork_name(std::string_view name) {
  constexpr size_t max_chars = 64;
  return first_chars(collapse_spaces(name), max_chars);
}

Strings normalize_fork_lineage(const Json& lineage) {
  constexpr size_t max_names = 12;
  Strings names;
  for (const std::string& name : lineage.strings()) {
    if (!is_blank(name) && names.size() < max_names) names.push_back(normalize_fork_name(name));
  }
  return names;
}

}  // namespace qorvane::runtime
