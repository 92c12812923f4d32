/*
 * Fetches a catalogue of skills from the gateway and installs each valid entry as a folder in the
 * user's skills root. The reply passes size and schema checks as a whole, then each entry is
 * checked by itself, so one bad entry costs only its own skill. A marker file in the folder
 * records who manages it, and folders of the user or of another manager are left alone.
 * `start_gateway_sync` runs the same work on a background thread and makes the next catalogue
 * reader wait briefly for it.
 */
#include "memory/skills/gateway_sync.hpp"

#include "base/regex.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "gateway/profiles.hpp"
#include "memory/skills/catalogue.hpp"

namespace qorvane::memory {
namespace {

// Written into each marker and compared at the next sync. With another value, the folders
// installed so far would count as managed by someone else and no longer be updated.
constexpr const char* owner = "gateway";
constexpr const char* endpoint = "/api/skills";
constexpr size_t max_response_bytes = 512 * 1024;
// In bytes, unlike the limits on descriptions and triggers, which count characters. The limit on
// the whole reply binds as well: two manuals of this size fit into it, three do not.
constexpr size_t max_manual_bytes = 200 * 1024;
constexpr size_t max_skills = 32;
constexpr size_t max_description_chars = 2000;
constexpr size_t max_triggers = 32;
constexpr size_t max_trigger_chars = 120;

// Filled by `read_entry` and handed on only after its checks, so `render` and `write_managed` rely
// on the form of the fields.
struct OfferedSkill {
  std::string name;
  std::string description;
  std::string revision;
  std::string sha256;
  std::string manual;
  Strings triggers;
};

bool has_length(std::string_view text, size_t max_chars) { return !text.empty() && char_count(text) <= max_chars; }

// Null is accepted at each level and gives an empty list, as triggers are optional. No value means
// a wrong type, too many patterns, or one that is empty or too long, and then the whole entry is
// refused.
std::optional<Strings> read_triggers(const Json& clients) {
  const Json& ours = clients["qorvane_cli"];
  const Json& patterns = ours["trigger_patterns"];
  const auto is_trigger = [](const Json& pattern) { return has_length(pattern.str(), max_trigger_chars); };
  const bool valid = (clients.is_null() || clients.is_object()) && (ours.is_null() || ours.is_object()) &&
                     (patterns.is_null() || patterns.is_array()) && patterns.size() <= max_triggers &&
                     std::ranges::all_of(patterns.items(), is_trigger);
  return valid ? std::optional(patterns.strings()) : std::nullopt;
}

std::optional<OfferedSkill> read_entry(const Json& entry) {
  // The name becomes a folder, and this pattern leaves no room for a slash or a dot. It is also
  // not trimmed, unlike the other fields, so a stray space makes the entry invalid.
  static const Regex name("[a-z0-9][a-z0-9-]{0,63}");
  static const Regex revision("gateway-[0-9a-f]{12}");
  static const Regex digest("[0-9a-f]{64}");
  const auto triggers = read_triggers(entry["clients"]);
  if (!triggers) return std::nullopt;
  OfferedSkill skill{.name = entry["name"].str(),
                     .description = trim(entry["description"].str()),
                     .revision = trim(entry["revision"].str()),
                     .sha256 = to_lower(trim(entry["sha256"].str())),
                     .manual = trim(entry["manual"].str()),
                     .triggers = *triggers};
  const bool valid = name.full_match(skill.name) && has_length(skill.description, max_description_chars) &&
                     revision.full_match(skill.revision) && digest.full_match(skill.sha256) && !skill.manual.empty() &&
                     skill.manual.size() <= max_manual_bytes && !contains(skill.manual, "[TODO");
  return valid ? std::optional(std::move(skill)) : std::nullopt;
}

std::string render(const OfferedSkill& skill) {
  // Name and revision can stand bare because their patterns allow only letters, digits and
  // hyphens. Description and triggers are free text: as JSON strings, a colon, a quote or a line
  // break in them cannot end the value or add a key to the front matter.
  std::string text = fmt::format("---\nname: {}\ndescription: {}\nversion: {}\ntriggers:\n", skill.name,
                                 Json(skill.description).dump(), skill.revision);
  for (const std::string& trigger : skill.triggers) text += fmt::format("  - {}\n", Json(trigger).dump());
  return fmt::format("{}---\n\n{}\n", text, skill.manual);
}

/// Why the directory is not ours to write; empty when it is.
std::string claim_refusal(const Path& directory) {
  const std::string name = directory.filename();
  const std::string holder = managed_owner(directory);
  // A folder that is absent or carries our mark may be written, also when the revision is the
  // same. One without a holder counts as the user's own work.
  if (!path_exists(directory) || holder == owner) return {};
  if (holder.empty()) return fmt::format("'{}' already exists as your own skill and was left alone", name);
  return fmt::format("'{}' is already managed by {}", name, holder);
}

void write_managed(const Path& directory, const OfferedSkill& skill, const std::string& source) {
  if (is_link(directory)) throw ValueError("managed skill target is a symlink");
  make_dirs(directory, 0700);
  // Looked at again inside the folder, since a real folder can still hold links that lead
  // elsewhere.
  if (is_link(directory / MANAGED_MARKER) || is_link(directory / SKILL_FILE)) {
    throw ValueError("managed skill file is a symlink");
  }
  // The marker goes first. If writing the manual then fails, the folder is already marked as ours
  // and the next sync can finish it; in the other order it would pass for the user's own skill and
  // stay as it was.
  foundation::save_json_atomic(
      directory / MANAGED_MARKER,
      Json::object({{"managed_by", owner}, {"revision", skill.revision}, {"sha256", skill.sha256}, {"source", source}}),
      {.mode = 0600});
  write_atomic(directory / SKILL_FILE, render(skill), {.mode = 0600, .sync = false});
}

Outcome install(const Json& entry, const std::string& source) {
  if (!entry.is_object()) return Outcome::failure("ignored malformed skill entry");
  const auto skill = read_entry(entry);
  if (!skill) return Outcome::failure("ignored invalid skill entry");
  const Path directory = foundation::skills_dir() / skill->name;
  // Leaving a folder alone is a normal result, so the refusal travels as the message of a success.
  if (std::string refusal = claim_refusal(directory); !refusal.empty()) return Outcome::success(std::move(refusal));
  try {
    write_managed(directory, *skill, source);
    // Replacing files inside an existing folder does not move the time of the skills root, which
    // other processes watch.
    note_skill_rewritten(directory);
    return Outcome::success("synced " + skill->revision);
  } catch (const std::exception& error) {
    return Outcome::failure(fmt::format("could not install managed skill: {}", error.what()));
  }
}

SkillResults failed(std::string message) { return {{owner, Outcome::failure(std::move(message))}}; }

SkillResults install_catalogue(std::string_view body, const std::string& source) {
  if (body.size() > max_response_bytes) return failed("skill catalog exceeds the size limit");
  const auto reply = Json::try_parse(body);
  if (!reply) return failed("skill catalog is not valid JSON");
  const Json& entries = (*reply)["skills"];
  if ((*reply)["schema_version"] != 1 || !entries.is_array() || entries.size() > max_skills) {
    return failed("skill catalog schema is invalid");
  }
  SkillResults results;
  // An entry without a name is reported under the gateway's. Malformed ones still get a result, so
  // the list has one for each entry.
  for (const Json& entry : entries.items()) results.push_back({entry["name"].str_or(owner), install(entry, source)});
  return results;
}

}  // namespace

SkillResults sync_gateway_skills(const Json& session, Seconds timeout) {
  if (!session.truthy()) return {};
  try {
    net::HttpRequest request = gateway::gateway_request(gateway::get_backend_profile(), session, endpoint);
    request.timeout = timeout;
    net::HttpStream stream(request);
    if (const int status = stream.head().status; status != 200) {
      return failed(fmt::format("skill catalog HTTP {}", status));
    }
    // One byte more than allowed, so that a reply that is too long can be told from one that just
    // fits: 524,288 bytes pass, while 524,289 fail the size check instead of being parsed as a
    // cut-off text.
    return install_catalogue(stream.read_all(max_response_bytes + 1), request.url);
  } catch (const std::exception& error) {
    return failed(fmt::format("skill catalog unavailable: {}", error.what()));
  }
}

void start_gateway_sync(const Json& session) {
  if (!session.truthy()) return;
  // The session is copied into the task, which may outlive the caller's. The results are dropped
  // here; what counts is the event, which `get_all_metadata` waits on before it scans.
  invalidate_scan_after(run_in_background("skill-sync", [session] { sync_gateway_skills(session); }));
}

}  // namespace qorvane::memory
