#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// The user's long-lived instructions for a project, kept in `.qorvane/rules.json` so that they
/// outlast compaction and restarts. An empty `cwd` is the process's working directory.
namespace qorvane::runtime::durable_rules {

inline constexpr const char* by_user = "explicit_user_instruction";

struct NewRule {
  std::string text;
  std::string scope = "project";
  /// "constraint", "preference", "completion_hook", "output_requirement" or "safety_requirement".
  std::string kind = "constraint";
  /// "always" or "before_task_completion".
  std::string trigger = "always";
  std::string source = by_user;
};

/// The stored records in order of creation. A damaged file reads as none.
Json::Array list_rules(const Path& cwd = {}, bool active_only = false);
/// Returns the new record, or the equal active one. Throws ValueError for a bad field, OsError on a failed write.
Json save_rule(const NewRule& rule, const Path& cwd = {});
/// The cancelled record; no value for an unknown id.
std::optional<Json> cancel_rule(const std::string& id, const std::string& reason = by_user, const Path& cwd = {});

/// The active obligations that must be met before a task is declared complete.
Json::Array completion_hooks(const Path& cwd = {});
Json::Array unsatisfied_completion_hooks(const Strings& satisfied_ids, const Path& cwd = {});
/// One line per active rule, or "(none)".
std::string format_for_prompt(const Path& cwd = {});

}  // namespace qorvane::runtime::durable_rules
