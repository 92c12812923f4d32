#include "runtime/step_errors.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/data.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace qorvane::runtime {
namespace {

constexpr size_t snippet_chars = 500;

struct KnownError {
  Regex pattern;
  const Json* record;
};

const std::vector<KnownError>& known_errors() {
  static const auto table = [] {
    std::vector<KnownError> rows;
    for (const Json& row : data_json("patterns/step_errors.json").items())
      rows.push_back({Regex(row["pattern"].str()), &row});
    return rows;
  }();
  return table;
}

}  // namespace

ErrorAnalysis analyze_error(std::string_view output, std::optional<int64_t> returncode) {
  if (!step_failed(returncode)) return {};
  const std::string snippet = or_default(first_chars(output, snippet_chars), "(no output)");
  for (const auto& [pattern, record] : known_errors()) {
    bool found = false;
    best_effort("match a step error pattern", [&] { found = pattern.test(output); });
    if (found)
      return {(*record)["category"].str(), (*record)["suggestion"].str(), (*record)["retryable"].as_bool(), snippet};
  }
  if (returncode == tool_failure_code)
    return {"failed", "The tool reported a failure. Review the output above.", false, snippet};
  return {"unknown_failure", fmt::format("Command exited with code {}. Review output for details.", *returncode), false,
          snippet};
}

}  // namespace qorvane::runtime
