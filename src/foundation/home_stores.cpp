/*
 * Judges a path under a home by matching its text against an ordered table, without looking at the
 * disk. `judge_home_store` first rewrites an account's path to the root's form, then asks whether
 * the path is a folder above an authority, and only then takes the first row that matches.
 * Whatever is left over counts as an authority, so a store is treated as less only where a row
 * says so.
 */
#include "foundation/home_stores.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace qorvane::foundation {
namespace {

using enum StoreRole;

struct StoreRow {
  /// A wildcard over the whole relative path; one that ends in "/**" also covers the folder itself.
  std::string_view pattern;
  StoreRole role;
  // Completes a sentence whose subject is the file. Blank in the rows of the other two roles.
  std::string_view stake;
};

/// The first row that matches decides, so a narrower row stands before a folder that holds it.
constexpr StoreRow store_rows[] = {
    {"policy.json", authority, "decides what the agent may run without asking"},
    {"trust.json", authority, "records which project code, hooks, skills and servers may run"},
    {"model_keys.json", authority, "holds the provider keys"},
    {"model_providers.json", authority, "decides where a provider's key is sent"},
    {"session.json", authority, "holds the sign-in"},
    {"config.json", authority, "chooses the model and provider that requests go to"},
    {"backends.json", authority, "decides where model requests and their credential go"},
    {"sessions/*_preferences.json", authority,
     "chooses a terminal's backend profile, its approval mode and its saved settings"},
    {"evolution-approvals.json", authority, "records which Evolution Lab code may run"},
    {"accounts/default.json", authority, "chooses the account whose sign-in and stores a terminal uses"},
    {"accounts/terminals/**", authority, "chooses the account whose sign-in and stores a terminal uses"},
    {"terminal-endpoints/**", authority, "tells other instances where to send control of a terminal"},
    {"extensions/qorvane-org/**", authority, "holds the organisation's policy layer"},
    {"extensions/.qorvane-org.*", authority, "holds the organisation's policy layer"},
    {"run/**", authority, "records the processes that tell a program started by an agent from yours"},
    {"extension-setup/**", authority, "decides which extensions, the organisation's layer among them, a start skips"},
    {"extension-swaps/**", authority, "decides which install a start undoes, and the approval it puts back"},
    {"prompt-lab-activations.json", authority, "records which project prompt overlays you activated"},
    {"search_engines.json", authority, "decides where a search engine's key is sent"},
    {"identities/**", authority, "holds the saved logins and decides where their cookies are sent"},
    {"program-hold/**", authority, "holds what an install of this program is put back from"},

    {"hooks.json", trust_held, ""},
    {"hooks.py", trust_held, ""},
    {"mcp.json", trust_held, ""},
    {"skills/**", trust_held, ""},
    {"extensions/**", trust_held, ""},
    {"apps/**", trust_held, ""},

    {"memory/**", data, ""},
    {"sessions/**", data, ""},
    {"history", data, ""},
    {"tasks.json", data, ""},
    {"plans/**", data, ""},
    {"training/**", data, ""},
    {"prompts/**", data, ""},
    {"usage/**", data, ""},
    {"audit.log", data, ""},
    {"screenshots/**", data, ""},
    {"media/**", data, ""},
};

// The stake of a path that no row covers.
constexpr std::string_view unknown_stake = "is not a file whose content this program can vouch for";
constexpr std::string_view home_stake = "holds the policy, the trust, the keys and the sign-in";

bool row_matches(const StoreRow& row, std::string_view relative) {
  if (row.pattern.ends_with("/**")) {
    const std::string_view folder = row.pattern.substr(0, row.pattern.size() - 3);
    if (relative == folder) return true;
    return relative.starts_with(folder) && relative.size() > folder.size() && relative[folder.size()] == '/';
  }
  return wildcard_match(row.pattern, relative);
}

/// A folder above an authority can take it in a move or a copy.
const StoreRow* authority_below(std::string_view relative) {
  const std::string folder = std::string(relative) + "/";
  for (const StoreRow& row : store_rows) {
    if (row.role == authority && row.pattern.starts_with(folder)) return &row;
  }
  return nullptr;
}

/// An account's home lies at `accounts/<64 hex digits>` of the root and reads as the root does.
std::string in_root_form(const Path& relative) {
  // Normalised first, so that `plans/../policy.json` is judged as `policy.json`, and a trailing
  // slash makes no difference.
  std::string text = trim(relative.lexically_normal().generic_string(), "/");
  if (text == ".") return "";
  // At most two cuts, so the third part keeps its own slashes: `accounts/<64 hex
  // digits>/plans/a/b` reads as `plans/a/b`. The account's folder alone gives an empty string,
  // which means the home itself.
  const Strings parts = split(text, "/", 2);
  // Lower case only. A folder in upper-case digits is not taken for an account's home; it keeps
  // its full path, matches no row and ends as an authority.
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (parts.size() >= 2 && parts[0] == "accounts" && parts[1].size() == 64 && std::ranges::all_of(parts[1], is_hex))
    return parts.size() == 3 ? parts[2] : "";
  return text;
}

}  // namespace

StoreJudgement judge_home_store(const Path& relative) {
  const std::string path = in_root_form(relative);
  if (path.empty()) return {authority, home_stake};
  if (const StoreRow* row = authority_below(path)) return {authority, row->stake};
  for (const StoreRow& row : store_rows) {
    if (row_matches(row, path)) return {row.role, row.stake};
  }
  // Also reached by a path that climbs out of the home, such as `../x`. A new kind of store stays
  // an authority until it gets a row.
  return {authority, unknown_stake};
}

// Looks at the last two names only: `/a/.qorvane/modes.json` qualifies, `/a/.qorvane/b/modes.json`
// does not. The file need not exist.
bool is_project_modes_file(const Path& path) {
  return path.filename() == "modes.json" && path.parent_path().filename() == ".qorvane";
}

}  // namespace qorvane::foundation
