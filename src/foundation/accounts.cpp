#include "foundation/accounts.hpp"

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"

namespace qorvane::foundation::accounts {
namespace {

constexpr const char* profile_name = "profile.json";
constexpr const char* session_name = "session.json";

ScopeExit lock_profiles(const Path& root) { return guard(root / "accounts" / ".profiles.lock"); }

void save_private(const Path& path, const Json& record) {
  save_json_atomic(path, record, {.mode = 0600, .account_independent = true});
}

/// The terminal's own, then the default.
std::array<Path, 2> selection_files(const Path& root, std::string_view terminal_id) {
  return {root / "accounts" / "terminals" / (sha256_hex(terminal_id) + ".json"), root / "accounts" / "default.json"};
}

Profile profile_from(const Json& record) {
  return {.user_id = record["userId"].str(),
          .name = record["name"].text(),
          .email = record["email"].text(),
          .alias = record["alias"].text(),
          .updated_at = record["updated_at"].as_double()};
}

void check_alias_is_free(const Path& root, const std::string& alias, const std::string& user_id) {
  for (const Profile& other : profiles(root)) {
    if (other.user_id != user_id && (other.alias == alias || other.user_id == alias)) {
      throw AccountError(fmt::format("Account alias '{}' is already in use", alias));
    }
  }
}

/// The last `--account`, else the one that a parent process passed down.
std::optional<std::string> requested_account(const Strings& arguments) {
  std::optional<std::string> selector;
  for (size_t at = 0; at < arguments.size(); ++at) {
    if (arguments[at] == "--account") {
      if (++at == arguments.size()) throw AccountError("--account needs an account alias, email or userId");
      selector = arguments[at];
    } else if (arguments[at].starts_with("--account=")) {
      selector = split_once(arguments[at], "=").second;
    }
  }
  const std::string inherited = trim(env::get("QORVANE_ACCOUNT_ID"));
  return selector || inherited.empty() ? selector : inherited;
}

/// A home from before there were accounts has its sign-in at the root. Returns its user id, or "".
std::string import_legacy_session(const Path& root) {
  const Path file = root / session_name;
  const Json session = is_link(file) ? Json() : load_json(file);
  const std::string user_id = trim(session["userId"].text());
  if (!user_id.empty() && !path_exists(profile_dir(root, user_id) / profile_name)) remember(root, session);
  return user_id;
}

}  // namespace

Path profile_dir(const Path& root, std::string_view user_id) {
  if (is_blank(user_id)) throw AccountError("An account needs a verified userId");
  return account_home(root, trim_view(user_id));
}

std::vector<Profile> profiles(const Path& root) {
  std::vector<Profile> found;
  for (const Path& directory : list_dir(root / "accounts")) {
    if (is_link(directory) || is_link(directory / profile_name)) continue;
    Profile profile = profile_from(load_json(directory / profile_name));
    if (!is_blank(profile.user_id) && directory == profile_dir(root, profile.user_id)) {
      found.push_back(std::move(profile));
    }
  }
  std::ranges::sort(found, {}, [](const Profile& it) { return std::pair(or_default(it.alias, it.email), it.user_id); });
  return found;
}

Profile resolve(const Path& root, std::string_view selector) {
  const std::string value = trim(selector);
  std::vector<Profile> named;
  for (Profile& profile : profiles(root)) {
    if (profile.user_id == value) return profile;
    // An empty selector would otherwise name every profile that has no alias.
    if (!value.empty() && (profile.alias == value || profile.email == value)) named.push_back(std::move(profile));
  }
  if (named.size() == 1) return named.front();
  throw AccountError(fmt::format("{} account '{}'; use /account list", named.empty() ? "Unknown" : "Ambiguous", value));
}

Profile remember(const Path& root, const Json& session, const std::optional<std::string>& alias) {
  static const Regex alias_form(R"([\p{L}\p{N}_.-]{1,64})");
  const std::string user_id = trim(session["userId"].text());
  const Path directory = profile_dir(root, user_id);
  if (alias && !alias_form.full_match(*alias)) {
    throw AccountError("Account aliases use 1-64 letters, digits, '.', '-' or '_'");
  }

  const ScopeExit lock = lock_profiles(root);
  if (alias) check_alias_is_free(root, *alias, user_id);
  const Json record = Json::object({{"userId", user_id},
                                    {"name", session["userName"].text()},
                                    {"email", session["userEmail"].text()},
                                    {"alias", alias.value_or(load_json(directory / profile_name)["alias"].text())},
                                    {"updated_at", unix_time()}});
  make_dirs(directory, 0700);
  fs::permissions(directory, fs::perms::owner_all);
  save_private(directory / profile_name, record);
  save_private(directory / session_name, session);
  return profile_from(record);
}

SelectionReceipt select(const Path& root, std::string_view terminal_id, const std::string& user_id) {
  resolve(root, user_id);
  const ScopeExit lock = lock_profiles(root);
  SelectionReceipt receipt{.root = root, .selection_id = replace_all(random_uuid(), "-", "")};
  for (const Path& file : selection_files(root, terminal_id)) {
    receipt.previous.push_back({file, path_exists(file) ? std::optional(read_bytes(file)) : std::nullopt});
  }
  ScopeExit undo([&] { rollback_selection(receipt); });
  for (const auto& [file, bytes] : receipt.previous) {
    save_private(file, Json::object({{"userId", user_id}, {"selectionId", receipt.selection_id}}));
  }
  undo.dismiss();
  return receipt;
}

void rollback_selection(const SelectionReceipt& receipt) {
  const ScopeExit lock = lock_profiles(receipt.root);
  for (const auto& [file, bytes] : receipt.previous) {
    if (load_json(file)["selectionId"].str() != receipt.selection_id) continue;
    if (bytes) {
      write_atomic(file, *bytes, {.mode = 0600});
    } else {
      remove_file(file);
    }
  }
}

std::string launch_account(const Path& root, std::string_view terminal_id, const Strings& arguments) {
  if (const auto selector = requested_account(arguments)) return resolve(root, *selector).user_id;
  for (const Path& file : selection_files(root, terminal_id)) {
    const std::string user_id = load_json(file)["userId"].text();
    if (!user_id.empty()) return resolve(root, user_id).user_id;
  }
  return import_legacy_session(root);
}

bool owns(const Json& payload, std::string_view user_id) { return payload["owner_user_id"].text() == user_id; }

void stamp(Json& state, const std::string& user_id) {
  require_account_selected();
  if (!owns(state, "") && !owns(state, user_id)) {
    throw AccountError("Task belongs to another account; accept a handoff to continue it");
  }
  if (user_id.empty()) return;
  state.set("owner_user_id", user_id);
  if (!state.has("created_by")) state.set("created_by", user_id);
}

Json frozen_auth(const Json& session, const std::optional<std::string>& user_id) {
  if (user_id && session["userId"].text() != *user_id) {
    throw AccountError("Authentication does not match the task's execution account");
  }
  return session.is_object() ? session : Json::object();
}

}  // namespace qorvane::foundation::accounts
