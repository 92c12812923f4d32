#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"

/// The branches that both labs keep: one record for each in `<root>/branches/<id>.json`, and the active branch and
/// profile in `<root>/state.json`. Every call takes the lab's lock.
namespace qorvane::labs {

class BranchBook {
 public:
  /// `root` is asked at every call, so a thread that binds another root sees its own.
  BranchBook(std::function<Path()> root, std::recursive_mutex& lock) : root_(std::move(root)), lock_(&lock) {}

  Path branches_dir() const { return root_() / "branches"; }
  Path state_file() const { return root_() / "state.json"; }
  /// An object, empty when the file is missing or damaged.
  Json read_state() const;
  void write_state(const Json& state) const;

  /// Null when absent or the id is unsafe; without an id, the active branch.
  Json read(std::string_view id) const;
  /// Stores a new branch (which has an `id`) and makes it the active one.
  void open(const Json& branch) const;
  /// Makes an existing branch the active one; false when there is none of that id.
  bool activate(const std::string& id) const;
  /// Merges `fields` and stamps `updated_at`. Null when the branch does not exist.
  Json update(const std::string& id, const Json& fields) const;
  /// Appends `{kind, content, created_at}` to the branch's notes, cut to 12,000 characters.
  Json add_note(const std::string& id, std::string_view text, std::string_view kind) const;

 private:
  void make_active(const std::string& id) const;

  std::function<Path()> root_;
  std::recursive_mutex* lock_;
};

/// The fields that every new branch starts with, after `id` and the lab's own `fields`.
Json new_branch(const std::string& id, const Json& fields);

}  // namespace qorvane::labs
