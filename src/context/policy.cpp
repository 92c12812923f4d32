/*
 * Loads the compaction policy once and cuts long texts to a head and a tail around a marker line.
 * `remains_of` recognises an earlier cut, so `truncate_tool_output` can cut again without counting
 * the old marker as text.
 */
#include "context/policy.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/data.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace qorvane::context {
namespace {

Policy read_policy() {
  const std::optional<std::string> bytes = read_vouched_data(data_path("context_policy/policy.json"));
  // Unreadable, non-UTF-8 or malformed data becomes an empty value, so the lookups below fall back
  // to their defaults.
  const Json stored = bytes && is_valid_utf8(*bytes) ? Json::try_parse(*bytes).value_or(Json()) : Json();
  Policy policy;
  policy.automatic = stored["auto"].as_bool(policy.automatic);
  // Zero or a missing value keeps the default of 2, and a negative one is raised to 1.
  if (const int64_t turns = stored["tail_turns"].as_int(); turns != 0) policy.tail_turns = std::max<int64_t>(1, turns);
  policy.summary_review_model = or_default(trim(stored["summary_review_model"].str()), policy.summary_review_model);
  policy.prune_protected_tools = stored["prune_protected_tools"].strings();
  policy.tool_output_tail_ratio =
      std::clamp(stored["tool_output_tail_ratio"].as_double(policy.tool_output_tail_ratio), 0.0, 1.0);
  return policy;
}

size_t tail_share(size_t kept) {
  // The fraction is dropped: with a ratio of 0.35, 50 kept characters give a tail of 17.
  return static_cast<size_t>(static_cast<double>(kept) * context_policy().tool_output_tail_ratio);
}

/// What is left of an output, and how much of it is gone.
struct Remains {
  std::string_view head;
  std::string_view tail;
  size_t kept = 0;
  size_t omitted = 0;
};

/// A marker counts as an earlier cut only where a cut would have put it: an output may quote one.
Remains remains_of(std::string_view text) {
  static const Regex marker(R"(\n\[truncated ([0-9]{1,15}) chars for compaction\]\n)");
  const size_t length = char_count(text);
  if (is_pruned(text)) {
    for (const auto& match : marker.find_all(text)) {
      const std::string_view tail = text.substr(match.end());
      const size_t kept = length - match.view().size();
      // A real cut leaves exactly the tail that `tail_share` gives for the kept length; a quoted
      // marker elsewhere is passed over.
      if (char_count(tail) != tail_share(kept)) continue;
      return {text.substr(0, match.start()), tail, kept, static_cast<size_t>(parse_int(match.view(1)).value_or(0))};
    }
  }
  return {text, text, length, 0};
}

}  // namespace

const Policy& context_policy() {
  static const Policy policy = read_policy();
  return policy;
}

std::string truncate_tool_output(std::string_view text, int64_t cap) {
  const auto keep = static_cast<size_t>(std::max<int64_t>(0, cap));
  // Bytes are never fewer than characters, so this cheap test settles short texts without
  // counting.
  if (text.size() <= keep) return std::string(text);
  const Remains remains = remains_of(text);
  if (remains.kept <= keep) return std::string(text);
  const size_t tail = tail_share(keep);
  // At ratio 0.35, 1000 characters cut to 50 keep 33 and 17 and report 950. Cutting that to 30
  // keeps 20 and 10 and reports 950 + 50 - 30 = 970.
  return fmt::format("{}\n[truncated {} chars for compaction]\n{}", first_chars(remains.head, keep - tail),
                     remains.omitted + remains.kept - keep, last_chars(remains.tail, tail));
}

bool is_pruned(std::string_view text) { return contains(text, "chars for compaction]"); }

}  // namespace qorvane::context
