#include "labs/inspector/arguments.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

namespace qorvane::labs::inspector {
namespace {

constexpr std::string_view index_rule = "N must be a positive integer (1 is newest)";

int64_t index_of(const std::string& word) {
  const std::optional<int64_t> number = parse_int(word);
  if (!number || *number < 1) throw ValueError(std::string(index_rule));
  return *number;
}

}  // namespace

ContextTarget parse_target(std::string_view arguments) {
  Strings words = split_words(arguments);
  ContextTarget target;
  size_t next = 0;
  if (next < words.size() && to_lower(words[next]) == "sys") {
    target.system_only = true;
    ++next;
  }
  if (next < words.size() && is_digits(words[next])) target.newest_index = index_of(words[next++]);
  if (next != words.size()) throw ValueError("Usage: /prop [sys] [N]");
  return target;
}

std::optional<BudgetTarget> parse_budget_target(std::string_view arguments) {
  Strings words = split_words(arguments);
  if (words.empty() || to_lower(words[0]) != "budget") return std::nullopt;
  BudgetTarget target;
  size_t next = 1;
  if (next < words.size() && is_digits(words[next])) target.newest_index = index_of(words[next++]);
  if (next < words.size() && to_lower(words[next]) == "output") {
    ++next;
    target.output = next < words.size() ? words[next++] : "";
  }
  if (next != words.size()) throw ValueError("Usage: /prop budget [N] [output [path]]");
  return target;
}

}  // namespace qorvane::labs::inspector
