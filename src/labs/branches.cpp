/*
 * Keeps each branch as a JSON record on disk, with the id of the active one in the state file;
 * nothing is cached, so each call reads the files again. The public calls nest, as `add_note`
 * calls `update`, which calls `read`, so the lock has to be recursive.
 */
#include "labs/branches.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "labs/records.hpp"

namespace qorvane::labs {
namespace {

constexpr size_t note_limit = 12'000;

using Guard = std::lock_guard<std::recursive_mutex>;

}  // namespace

Json BranchBook::read_state() const {
  Json state = read_record(state_file());
  return state.is_object() ? state : Json::object();
}

void BranchBook::write_state(const Json& state) const { write_record(state_file(), state); }

Json BranchBook::read(std::string_view id) const {
  const Guard guard(*lock_);
  const std::string wanted = id.empty() ? read_state()["active_branch"].text() : std::string(id);
  // The id becomes a file name, so one taken from the state file is checked as well.
  return is_safe_id(wanted) ? read_record(branches_dir() / (wanted + ".json")) : Json();
}

void BranchBook::make_active(const std::string& id) const {
  Json state = read_state();
  state.set("active_branch", id);
  if (state["active_profile"].text().empty()) state.set("active_profile", "default");
  write_state(state);
}

void BranchBook::open(const Json& branch) const {
  const Guard guard(*lock_);
  const std::string id = branch["id"].str();
  // Written before the state, which thus never names a branch whose record failed to be stored.
  write_record(branches_dir() / (id + ".json"), branch);
  make_active(id);
}

bool BranchBook::activate(const std::string& id) const {
  const Guard guard(*lock_);
  // The test for an empty id is needed because `read` would answer it with the active branch.
  if (id.empty() || read(id).is_null()) return false;
  make_active(id);
  return true;
}

Json BranchBook::update(const std::string& id, const Json& fields) const {
  const Guard guard(*lock_);
  Json branch = id.empty() ? Json() : read(id);
  if (branch.is_null()) return nullptr;
  branch.merge(fields);
  // Set after the merge, so the stamp wins over an `updated_at` among the fields.
  branch.set("updated_at", now_iso());
  write_record(branches_dir() / (id + ".json"), branch);
  return branch;
}

Json BranchBook::add_note(const std::string& id, std::string_view text, std::string_view kind) const {
  const Guard guard(*lock_);
  const Json branch = id.empty() ? Json() : read(id);
  if (branch.is_null()) return nullptr;
  Json notes = branch["notes"].is_array() ? branch["notes"] : Json::array();
  notes.push_back(
      Json::object({{"kind", kind}, {"content", first_chars(text, note_limit)}, {"created_at", now_iso()}}));
  return update(id, Json::object({{"notes", std::move(notes)}}));
}

Json new_branch(const std::string& id, const Json& fields) {
  Json branch = Json::object({{"id", id}});
  branch.merge(fields);
  const std::string now = now_iso();
  // Merged last: these values replace any of the same names in `fields`.
  branch.merge(
      Json::object({{"worker_agent_id", nullptr}, {"notes", Json::array()}, {"created_at", now}, {"updated_at", now}}));
  return branch;
}

}  // namespace qorvane::labs
