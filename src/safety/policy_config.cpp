/*
 * Builds the policy in force from layers: the account's file, completed from the defaults and
 * migrated, then changed by the contributors, then compiled to patterns. The result is kept with
 * the origin it was made from, and `load_config` builds anew only when the origin differs or a
 * reload is forced. `set_mode` edits the account's file and reloads, after a trial run of the
 * contributors. The shared state sits behind one lock; the contributor table in it is replaced
 * whole, so a reader can walk its copy of the pointer unlocked.
 */
#include "safety/policy_config.hpp"

#include "base/data.hpp"
#include "base/env.hpp"
#include "base/locked.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "safety/store_guard.hpp"
#include "tui/console.hpp"

namespace qorvane::safety {
namespace {

using Contributors = std::map<std::string, PolicyContributor>;

// `parse_mode` casts the position here to `PolicyMode`, and `set_mode` compares modes by it, so
// the order must follow the enum and run from lax to strict.
constexpr std::array<std::string_view, 3> mode_names{"disabled", "audit", "enforce"};
/// The approval rules for deletes and inline interpreters lead the defaults, and always come back.
constexpr size_t required_approval_rules = 12;
/// Once denied outright; now they ask.
constexpr std::string_view relaxed_rules[] = {R"(^wget\s+.*\|\s*(?:ba)?sh)", R"(^curl\s+.*\|\s*(?:ba)?sh)"};

/// Everything that a loaded configuration was made from.
struct Origin {
  std::optional<FileStamp> stamp;
  // Compared by address, not by content. Holding the pointer also keeps the old table alive, so a
  // new one cannot turn up at the same address.
  std::shared_ptr<const Contributors> contributors;
  std::vector<int64_t> versions;

  bool operator==(const Origin&) const = default;
};

struct State {
  std::shared_ptr<const Contributors> contributors = std::make_shared<Contributors>();
  std::shared_ptr<const PolicyConfig> active;
  Origin origin;
  bool warned = false;
};

/// Never held while a contributor runs.
auto state() {
  static Locked<State> shared;
  return shared.lock();
}

Path policy_path() { return foundation::account_path(foundation::AccountPath::policy_file); }
const Json& defaults() { return data_json("safety/default_policy.json"); }

std::optional<PolicyMode> parse_mode(std::string_view name) {
  const auto found = std::ranges::find(mode_names, name);
  if (found == mode_names.end()) return std::nullopt;
  return static_cast<PolicyMode>(found - mode_names.begin());
}

Json completed(Json values) {
  for (const auto& [key, value] : defaults().members()) {
    if (!values.has(key)) values.set(key, value);
  }
  if (values.has("allowedRoots")) return values;
  // Reached only when the defaults name no roots either. With `TMPDIR` unset, `/tmp` comes up
  // twice and is kept once.
  return values.set("allowedRoots", unique_items({user_home(), trim(env::get("TMPDIR", "/tmp")), "/tmp"}));
}

/// The file's content; no value when it cannot be read or a list of rules is no list.
std::optional<Json> read_local(const Path& path) {
  Json values = foundation::load_json(path);
  // Only keys whose default is a list are checked; an unknown key of any shape passes.
  const auto misshapen = [&](const Json::Member& known) {
    return known.second.is_array() && values.has(known.first) && !values[known.first].is_array();
  };
  if (!values.is_object() || std::ranges::any_of(defaults().members(), misshapen)) return std::nullopt;
  return values;
}

/// True when anything changed.
bool migrate(Json& values) {
  const Json before = values;
  const auto require = [&](std::string_view list, const Json& rule) {
    if (!has_item(values[list].items(), rule)) values.slot(list).push_back(rule);
  };
  for (const Json rule : relaxed_rules) {
    std::erase(values.slot("deny").mutable_items(), rule);
    require("needs_approval", rule);
  }
  // These rules come back when a user deletes them, as do the default `denyFileWrite` rules below.
  // Any other default approval rule that the user's own list lacks stays out.
  for (size_t i = 0; i < required_approval_rules; ++i) require("needs_approval", defaults()["needs_approval"][i]);
  for (const Json& rule : defaults()["denyFileWrite"].items()) require("denyFileWrite", rule);
  return values != before;
}

void warn_once(const Path& path) {
  // The lock is given back at the end of this condition, before anything is printed. `load_local`
  // clears the flag after a good read, so a file that breaks again warns again.
  if (std::exchange(state()->warned, true)) return;
  tui::console().print_format(
      "[yellow]{} is unreadable or invalid. The default policy applies in enforce mode until it is repaired or "
      "removed.[/]",
      path.string());
}

/// What the account's file says, created and migrated as needed; `stamp` follows those writes.
Json load_local(const Path& path, std::optional<FileStamp>& stamp) {
  if (!foundation::ensure_private_file(path)) return Json(defaults()).set("mode", "enforce");
  // No stamp is taken as no file yet, which is no error: the empty object then receives the
  // defaults.
  const auto stored = stamp ? read_local(path) : std::optional(Json::object());
  if (!stored) {
    warn_once(path);
    return completed(Json::object({{"mode", "enforce"}}));
  }
  state()->warned = false;
  Json values = completed(*stored);
  if (migrate(values) &&
      best_effort("save the policy", [&] { foundation::save_json_atomic(path, values, {.mode = 0600}); })) {
    // The save above changed the file's stamp. Without taking it anew, the next call would see a
    // different origin and load a second time.
    stamp = file_stamp(path);
  }
  return values;
}

// Contributors run in the order of their source names, each on the result of those before. One
// that fails or leaves something other than an object has its changes dropped whole, since it
// worked on a copy.
Json apply_org_policy(Json values, const Contributors& contributors) {
  for (const auto& [source, contributor] : contributors) {
    Json changed = values;
    if (best_effort("apply a policy contributor", [&] { contributor.apply(changed); }) && changed.is_object())
      values = std::move(changed);
  }
  return values;
}

std::vector<Regex> patterns_of(const Strings& texts) { return {texts.begin(), texts.end()}; }

/// The rules as alternations: one of the rules that are anchored at the start, which is tried at the start alone,
/// and one of the rest. A rule that refers to a group by number or name, holds a verb, a quoted run or a comment, or
/// branches on a group, would mean something else beside the others, and then there is no screen.
std::optional<std::vector<Regex>> screen_of(const Strings& rules) {
  // After a rule `(b)`, the `\1` of a rule `(a)\1` would mean the group of `(b)` in the joined
  // pattern.
  static const Regex unjoinable(R"(\\(?:[1-9gkQ]|$)|\(\*|\(\?(?:[|(&R#]|P[=>]|[-+]?[0-9])|\(\?[a-zA-Z^-]*x|#)");
  if (std::ranges::any_of(rules,
                          [](const std::string& rule) { return unjoinable.test(rule) || !Regex::compile(rule); }))
    return std::nullopt;
  std::array<Strings, 2> parts;
  // The group around each rule also confines an inline option such as `(?i)` to that rule;
  // otherwise it would carry on into the alternatives after it.
  for (const std::string& rule : rules) parts[rule.starts_with('^') ? 0 : 1].push_back("(?:" + rule + ")");
  std::vector<Regex> screens;
  for (const Strings& group : parts) {
    // An empty alternation would match every text. Without any rules the result is thus an empty
    // list, which is not the same as no screen.
    if (group.empty()) continue;
    auto screen = Regex::compile(join(group, "|"));
    if (!screen) return std::nullopt;
    screens.push_back(std::move(*screen));
  }
  return screens;
}

PolicyConfig compile(const Json& values) {
  // Appends the defaults after the contributors have run, so neither they nor the file can take a
  // default out of these lists. `deny` and `needs_approval` are compiled as they stand.
  const auto with_defaults = [&](std::string_view key) {
    Strings items = values[key].strings();
    std::ranges::copy(defaults()[key].strings(), std::back_inserter(items));
    return unique_items(items);
  };
  return {.values = values,
          .mode = parse_mode(values["mode"].str()).value_or(PolicyMode::audit),
          .deny = patterns_of(values["deny"].strings()),
          .needs_approval = patterns_of(values["needs_approval"].strings()),
          .deny_screen = screen_of(values["deny"].strings()),
          .approval_screen = screen_of(values["needs_approval"].strings()),
          .protected_files = patterns_of(with_defaults("denyFileWrite")),
          .denied_urls = patterns_of(with_defaults("browserDenyUrlPatterns")),
          .denied_scripts = patterns_of(with_defaults("browserDenyJsPatterns")),
          .asking_browser_actions = with_defaults("browserApprovalActions")};
}

std::shared_ptr<const PolicyConfig> load_config(bool force) {
  store_guard::look();
  const Path path = policy_path();
  Origin origin{.stamp = file_stamp(path), .contributors = state()->contributors};
  for (const auto& [source, contributor] : *origin.contributors) {
    // The version stays 1 where a contributor has none or reading it fails. Versions are read
    // before the contributors are applied, so one that moves during the load differs at the next
    // call.
    int64_t& version = origin.versions.emplace_back(1);
    if (contributor.version)
      best_effort("read a policy contributor's version", [&] { version = contributor.version(); });
  }
  // The lock lasts only for this statement: the load below takes it again and runs contributors.
  if (const auto known = state(); !force && known->active && known->origin == origin) return known->active;

  auto config = std::make_shared<const PolicyConfig>(
      compile(apply_org_policy(load_local(path, origin.stamp), *origin.contributors)));
  // Two threads may both have loaded; the later one's result stays. A caller that holds the
  // earlier configuration keeps it unchanged through its own pointer.
  const auto known = state();
  known->origin = std::move(origin);
  return known->active = std::move(config);
}

/// A new table is a new origin, so the next decision loads afresh.
bool change_contributors(const std::function<bool(Contributors&)>& change) {
  const auto known = state();
  // The change is made on a copy, so a load that is walking the old table is not disturbed. When
  // `change` returns false the old table stays, and with it the cached configuration.
  auto changed = std::make_shared<Contributors>(*known->contributors);
  if (!change(*changed)) return false;
  known->contributors = std::move(changed);
  return true;
}

}  // namespace

std::shared_ptr<const PolicyConfig> get_config() { return load_config(false); }

std::shared_ptr<const PolicyConfig> reload_config() { return load_config(true); }

Outcome set_mode(std::string_view mode) {
  const std::string name = to_lower(trim(mode));
  const auto wanted = parse_mode(name);
  if (!wanted) return Outcome::failure(fmt::format("Invalid mode '{}'. Valid: audit, disabled, enforce", name));

  const std::string old_name = reload_config()->values["mode"].text();
  const Path path = policy_path();
  auto local = foundation::ensure_private_file(path) && path_exists(path) ? read_local(path)
                                                                          : std::optional(completed(Json::object()));
  // A file that is there but cannot be read stops the change, since saving would put the defaults
  // in place of the user's rules.
  if (!local) {
    return Outcome::failure(fmt::format("Cannot set mode '{}': {} is unreadable or invalid. Repair or remove it first.",
                                        name, path.string()));
  }
  local->set("mode", name);
  const auto contributors = state()->contributors;
  const std::string floor = apply_org_policy(*local, *contributors)["mode"].str();
  // With "audit" wanted and a contributor that sets "enforce", 2 > 1 refuses the change. A
  // stricter wish than the floor passes, and so does a floor that names no known mode, since an
  // empty optional compares below any value.
  if (parse_mode(floor) > wanted) {
    return Outcome::failure(fmt::format(
        "Cannot set mode '{}': organisation policy enforces '{}'. Org policy is a floor, not a default.", name, floor));
  }
  try {
    foundation::save_json_atomic(path, *local, {.mode = 0600, .account_independent = true});
  } catch (const Error& error) {
    return Outcome::failure(fmt::format("Failed to write config: {}", error.what()));
  }
  reload_config();
  return Outcome::success(fmt::format("Policy mode: {} → {}", old_name, name));
}

void register_policy_contributor(const std::string& source, PolicyContributor contributor) {
  // Checked before the table is touched, so a refused contributor leaves the one registered under
  // that source in place.
  if (!contributor.apply) throw ValueError("apply_fn must be callable");
  change_contributors([&](Contributors& table) {
    table[source] = std::move(contributor);
    return true;
  });
}

bool unregister_policy_contributor(const std::string& source) {
  return change_contributors([&](Contributors& table) { return table.erase(source) > 0; });
}

Strings policy_contributors() {
  Strings sources;
  const auto contributors = state()->contributors;
  for (const auto& [source, contributor] : *contributors) sources.push_back(source);
  return sources;
}

}  // namespace qorvane::safety
