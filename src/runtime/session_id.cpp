#include "runtime/session_id.hpp"

#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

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

}  // namespace qorvane::runtime
