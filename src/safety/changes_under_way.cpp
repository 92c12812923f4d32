/*
 * Keeps a list of the program's own unfinished writes and removals, and uses it to tell whether a
 * difference between two looks at the stores is the program's doing. A caller notes a change
 * before making it and again when it ends; explains must run in between to find it. One mutex
 * guards the list for both.
 */
#include "safety/changes_under_way.hpp"

namespace qorvane::safety::store_guard {

void ChangesUnderWay::note(const Path& path, std::optional<std::string_view> bytes, bool begins) {
  const std::lock_guard lock(mutex_);
  if (begins) {
    changes_.emplace(path, bytes ? std::optional<std::string>(*bytes) : std::nullopt);
    return;
  }
  // Erases one matching entry only, so when two threads write the same bytes to one path, the
  // first to finish leaves the other's entry in place.
  for (auto [at, end] = changes_.equal_range(path); at != end; ++at) {
    if (at->second.has_value() == bytes.has_value() && (!bytes || *at->second == *bytes)) {
      changes_.erase(at);
      return;
    }
  }
}

bool ChangesUnderWay::explains(const Members& known, const Members& now) {
  const std::lock_guard lock(mutex_);
  if (changes_.empty()) return false;
  bool explained = false;
  const auto covers = [&](const Path& path, const Member* member) {
    // A folder's difference is let pass but doesn't set explained, so folder differences alone
    // still give false.
    if (member && member->identity.kind == Identity::Kind::folder) return true;
    for (auto [at, end] = changes_.equal_range(path); at != end; ++at) {
      const bool removed = !member || member->identity.kind == Identity::Kind::absent;
      // An entry with bytes needs a present member with just that content; an entry without needs
      // the member to be gone or marked absent.
      if (at->second ? (!removed && member->content == at->second) : removed) return explained = true;
    }
    return false;
  };
  for (const auto& [path, member] : now) {
    const auto before = known.find(path);
    if (before != known.end() && before->second.same_content(member)) continue;
    if (!covers(path, &member)) return false;
  }
  // The loop above sees only members that exist now, so those that vanished are checked here, as
  // removals.
  for (const auto& [path, member] : known) {
    if (!now.contains(path) && !covers(path, nullptr)) return false;
  }
  // Still false when nothing differed, as no change was matched.
  return explained;
}

}  // namespace qorvane::safety::store_guard
