#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"

/// The file one worker hands to the next: `.qorvane/handoff/<id>.json`, an immutable header and an append-only log
/// of content-hashed events. Its status is never stored but projected from the events, so two copies merge as a set
/// union and everybody projects the same status. Nothing here prints or runs anything.
namespace qorvane::bridge::handoff {

/// The message is shown to the user as it is.
QORVANE_ERROR(HandoffError, Error);

inline constexpr std::string_view handoff_folder = ".qorvane/handoff";
inline constexpr const char* event_kinds[] = {"open", "claim", "release", "note", "close", "reopen"};

Path handoff_dir(const Path& cwd);
/// The id is checked first.
Path handoff_path(std::string_view id, const Path& cwd);
/// Trimmed and lower-cased; 3 to 64 of a-z, 0-9 and "-", not starting with "-".
std::string valid_id(std::string_view text);
/// A slug of the title and 8 random hex digits.
std::string new_id(std::string_view title);

Json repo_baseline(const Path& cwd);
/// A digest of the API contract's lock file, or null without one.
Json contract_ref(const Path& cwd);
/// None when the envelope names no contract.
std::optional<bool> contract_drifted(const Json& envelope, const Path& cwd);

Json make_event(const std::string& kind, const std::string& actor, const std::string& note = {},
                const Json& data = Json::object(), std::optional<double> ts = {});

struct NewHandoff {
  std::string title;
  std::string actor;
  std::string to;
  Strings avoid;
  Json contract;  ///< null: none
  Json expect = Json::object();
  std::string note;
  Json checkpoint;  ///< null: a notes-only envelope
  std::string target_user_id;
};
Json create(const NewHandoff& handoff, const Path& cwd);

std::string header_digest(const Json& envelope);
/// The envelope's lock against other threads and processes. Re-entrant.
ScopeExit guard(std::string_view id, const Path& cwd);
Json load(std::string_view id, const Path& cwd);
Json parse(const Json& raw, const std::string& source = {});
/// Every readable envelope, newest first.
std::vector<Json> list_all(const Path& cwd);
Json append(std::string_view id, const std::string& kind, const std::string& actor, const std::string& note,
            const Json& data, const Path& cwd);
/// Writes the envelope, its events cleaned first.
void write(const Json& envelope, const Path& cwd);
/// The merged envelope (the local one with the union of events) and how many events it gained.
std::pair<Json, size_t> merge(const Json& local, const Json& remote);

struct Claim {
  std::string actor;
  double ts = 0;
};
struct Projection {
  std::string status;  ///< "open", "claimed" or "closed"
  std::string holder;
  std::vector<Claim> contested;
  double closed_at = 0;
  size_t events = 0;
  double last_at = 0;
};
Projection project(const Json& envelope);

struct Remaining {
  bool checked = false;
  bool ok = true;
  Strings gaps;
  Strings outputs;
};
/// Recomputed against the workspace on every look.
Remaining remaining(const Json& envelope, const Path& cwd);

}  // namespace qorvane::bridge::handoff
