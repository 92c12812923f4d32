#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "safety/guarded_stores.hpp"

namespace qorvane::safety::store_guard {

/// What the program is writing or removing in the stores right now: between a write's rename and the moment the
/// guard learns of it, a look on another thread would otherwise take the program's own write for another's.
class ChangesUnderWay {
 public:
  /// A write (`bytes`) or removal (none) of `path` begins, or ends with the same arguments.
  void note(const Path& path, std::optional<std::string_view> bytes, bool begins);
  /// Whether every member that differs between `known` and `now` is as a change of the program's under way
  /// leaves it: a file holding just what is being written there, or missing where it is being removed.
  bool explains(const Members& known, const Members& now);

 private:
  std::mutex mutex_;
  std::multimap<Path, std::optional<std::string>, ByText> changes_;
};

}  // namespace qorvane::safety::store_guard
