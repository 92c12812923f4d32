/*
 * Reads the project's rule file afresh on each call and rewrites it whole on each change, with no
 * copy kept in memory. Writers hold a lock file from reading to writing, so that concurrent
 * changes do not overwrite each other; readers take no lock and rely on the file being replaced
 * atomically. A cancelled rule stays in the file with a changed status, and the hook and prompt
 * functions filter the list down to active rules.
 */
#include "runtime/durable_rules.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "foundation/project.hpp"

namespace qorvane::runtime::durable_rules {
namespace {

Path rules_file(const Path& cwd) {
  return real_path(cwd.empty() ? foundation::live_cwd() : cwd) / foundation::project_dir_name / foundation::cwd_rules;
}

/// No value when the file is missing or damaged.
std::optional<Json::Array> read_rules(const Path& file) {
  const Json store = foundation::load_json(file);
  // Damage is kept apart from an empty list: no value makes `save_rule` set the file aside, while
  // an empty array is simply added to.
  if (!store["rules"].is_array()) return std::nullopt;
  return store["rules"].items();
}

/// Holds the file against other agents and instances from reading it until writing it.
ScopeExit lock_rules(const Path& file) {
  // The lock file lies beside the rules file, so the directory has to exist before the lock can be
  // taken.
  make_dirs(file.parent_path(), 0700);
  return foundation::guard(file.native() + ".lock");
}

void write_rules(const Path& file, Json::Array rules) {
  foundation::save_json_atomic(file, Json::object({{"version", 1}, {"rules", std::move(rules)}}));
}

void require_one_of(std::string_view field, const std::string& value, std::initializer_list<std::string_view> choices) {
  if (!is_one_of(value, choices)) throw ValueError(fmt::format("invalid rule {}: {}", field, value));
}

bool is_active(const Json& rule) { return rule["status"].str() == "active"; }

}  // namespace

Json::Array list_rules(const Path& cwd, bool active_only) {
  Json::Array rules = read_rules(rules_file(cwd)).value_or(Json::Array{});
  // Elements that are not objects are hidden from callers but stay in the file, since the writers
  // work on the unfiltered array.
  std::erase_if(rules, [&](const Json& rule) { return !rule.is_object() || (active_only && !is_active(rule)); });
  return rules;
}

Json save_rule(const NewRule& rule, const Path& cwd) {
  // Spaces are collapsed before the comparison below, so "use  tabs" and "use tabs" count as one
  // rule.
  const std::string text = collapse_spaces(rule.text);
  if (text.empty()) throw ValueError("rule text is required");
  // The fields are checked before the lock is taken, so a bad rule creates neither directory nor
  // lock file.
  require_one_of("scope", rule.scope, {"project"});
  require_one_of("kind", rule.kind,
                 {"constraint", "preference", "completion_hook", "output_requirement", "safety_requirement"});
  require_one_of("trigger", rule.trigger, {"always", "before_task_completion"});

  const Path file = rules_file(cwd);
  const ScopeExit lock = lock_rules(file);
  std::optional<Json::Array> stored = read_rules(file);
  if (!stored && entry_exists(file)) foundation::set_aside(file);  // it may still hold rules the user wants back
  Json::Array rules = std::move(stored).value_or(Json::Array{});
  for (const Json& known : rules) {
    // The source is not compared, so a repeat from another source returns the first record
    // unchanged. A cancelled rule does not match: saving its text again adds a record with a new
    // id.
    if (is_active(known) && known["text"].str() == text && known["scope"].str() == rule.scope &&
        known["kind"].str() == rule.kind && known["trigger"].str() == rule.trigger) {
      return known;
    }
  }
  const double now = unix_time();
  Json record = Json::object({{"id", "rule_" + random_hex(12)},
                              {"text", text},
                              {"scope", rule.scope},
                              {"kind", rule.kind},
                              {"trigger", rule.trigger},
                              {"status", "active"},
                              {"source", rule.source},
                              {"created_at", now},
                              {"updated_at", now},
                              {"cancelled_by", nullptr}});
  rules.push_back(record);
  write_rules(file, std::move(rules));
  return record;
}

std::optional<Json> cancel_rule(const std::string& id, const std::string& reason, const Path& cwd) {
  const Path file = rules_file(cwd);
  // Returning before the lock keeps a cancellation from creating the project directory where there
  // are no rules.
  if (!is_file(file)) return std::nullopt;
  const ScopeExit lock = lock_rules(file);
  Json::Array rules = read_rules(file).value_or(Json::Array{});
  const auto found = std::ranges::find_if(rules, [&](const Json& rule) { return rule["id"] == Json(id); });
  if (found == rules.end()) return std::nullopt;
  // Changes the record inside `rules` and copies it out before the array is moved into the write.
  // The search ignores the status, so cancelling a rule twice replaces the reason and time of the
  // first cancellation.
  Json cancelled = found->set("status", "cancelled").set("cancelled_by", reason).set("updated_at", unix_time());
  write_rules(file, std::move(rules));
  return cancelled;
}

Json::Array completion_hooks(const Path& cwd) {
  Json::Array hooks = list_rules(cwd, true);
  std::erase_if(hooks, [](const Json& rule) {
    // Kind and trigger are validated separately, so a "completion_hook" saved with the trigger
    // "always" is possible; it is not returned here.
    return rule["kind"].str() != "completion_hook" || rule["trigger"].str() != "before_task_completion";
  });
  return hooks;
}

Json::Array unsatisfied_completion_hooks(const Strings& satisfied_ids, const Path& cwd) {
  Json::Array hooks = completion_hooks(cwd);
  std::erase_if(hooks, [&](const Json& hook) { return has_item(satisfied_ids, hook["id"].text()); });
  return hooks;
}

std::string format_for_prompt(const Path& cwd) {
  Strings lines;
  for (const Json& rule : list_rules(cwd, true)) {
    // A line looks like "- [rule_x] (project/constraint/always) use tabs".
    lines.push_back(fmt::format("- [{}] ({}/{}/{}) {}", rule["id"].text(), rule["scope"].text(), rule["kind"].text(),
                                rule["trigger"].text(), rule["text"].text()));
  }
  return or_default(join(lines, "\n"), "(none)");
}

}  // namespace qorvane::runtime::durable_rules
