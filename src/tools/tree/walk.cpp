/*
 * A lazy, depth-first walk that keeps its own stack instead of recursing. Each call to `next` goes
 * on through the entries of the current directory, and when they run out takes the next directory
 * from the stack. Subdirectories are gathered while their parent is scanned and stacked once it is
 * finished. Reaching a limit writes a note, and that note is also the flag that ends the walk for
 * good.
 */
#include "tools/tree/walk.hpp"

#include <fmt/format.h>

#include "base/data.hpp"

namespace qorvane::tools {

using safety::private_files::Operation;

TreeWalk::TreeWalk(const Path& root, Globs globs, WalkLimits limits)
    : globs_(std::move(globs)),
      limits_(limits),
      deadline_(limits.time),
      pruned_(data_json("agent_tools/search.json")["pruned_directories"].strings()) {
  const std::string prefix = globs_.literal_prefix();
  // For a literal prefix `src/tui` that is a directory, the walk starts there and `relative`
  // starts as `src/tui/`, so names still match the whole pattern. If it is no directory, the walk
  // starts at the root with `max_walk_depth` as its limit.
  const bool has_prefix = !prefix.empty() && is_dir(root / prefix);
  const Path start = has_prefix ? root / prefix : root;
  // Nothing is pending after this return, so `next` ends at once and the note stays empty.
  if (!rules_.allowed(start, Operation::read)) return;
  const Path real = real_path(start);
  const Path written = absolute_path(start);
  // Dropping a ".." that follows a link changes what a path names.
  pending_.push_back({.path = (real_path(written) == real ? written : real) / "",
                      .real = real / "",
                      .relative = has_prefix ? prefix + "/" : "",
                      .levels_left = has_prefix || prefix.empty() ? globs_.depth() : max_walk_depth});
}

std::optional<WalkEntry> TreeWalk::next() {
  while (incomplete_note_.empty()) {
    if (position_ == entries_.size()) {
      if (!enter_next_directory()) break;
    } else if (++scanned_ > limits_.entries) {
      stop(fmt::format("scanning {} entries", scanned_));
    } else if (auto entry = visit(entries_[position_++])) {
      return entry;
    }
  }
  return std::nullopt;
}

bool TreeWalk::enter_next_directory() {
  // Reversed because the stack is taken from the back: children a, b, c are stored as c, b, a, and
  // a is entered first, ahead of its parent's siblings.
  pending_.insert(pending_.end(), children_.rbegin(), children_.rend());
  children_.clear();
  // Tested before the deadline, so a walk that has covered everything is not reported as cut
  // short.
  if (pending_.empty()) return false;
  if (deadline_.expired()) {
    stop(fmt::format("{}s, having scanned {} entries -- this tree is larger or slower than one search can cover",
                     limits_.time.count(), scanned_));
    return false;
  }
  current_ = std::move(pending_.back());
  pending_.pop_back();
  // Emptied first, so a directory that fails to read counts as an empty one and the walk moves on.
  entries_.clear();
  position_ = 0;
  best_effort("read a directory of the walk", [&] { entries_ = read_directory(current_.real); });
  return true;
}

std::optional<WalkEntry> TreeWalk::visit(const DirectoryEntry& entry) {
  // An entry that may be seen but not read is still reported, with `readable` false, and is not
  // entered.
  const bool readable = permits(entry, Operation::read);
  if (!readable && !permits(entry, Operation::visible)) return std::nullopt;
  if (entry.is_directory() && has_item(pruned_, entry.name)) return std::nullopt;

  WalkEntry found{current_.path + entry.name, current_.relative + entry.name, entry.is_directory(), readable};
  // Done before the glob test, since a directory that does not match itself may hold entries that
  // do. At zero levels left, its entries are reported but their subdirectories are not entered.
  if (found.is_directory && readable && current_.levels_left > 0) {
    children_.push_back(
        {found.path + "/", current_.real + entry.name + "/", found.relative + "/", current_.levels_left - 1});
  }
  if (!globs_.match(found.relative)) return std::nullopt;
  return found;
}

// Both spellings of the path must pass. A link's real path is not simply its directory's real path
// plus its name, so it takes the other check.
bool TreeWalk::permits(const DirectoryEntry& entry, Operation operation) const {
  if (!rules_.allowed_real(current_.path + entry.name, operation)) return false;
  if (entry.type == DirectoryEntry::Type::link) return rules_.allowed(current_.real + entry.name, operation);
  return current_.real == current_.path || rules_.allowed_real(current_.real + entry.name, operation);
}

void TreeWalk::stop(std::string_view how) {
  incomplete_note_ = fmt::format(
      "The search did not cover the whole tree: it stopped after {}. Narrow `path`, or use a pattern with a fixed "
      "prefix.",
      how);
}

}  // namespace qorvane::tools
