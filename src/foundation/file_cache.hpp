#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <optional>

#include "base/files.hpp"
#include "base/locked.hpp"

namespace qorvane::foundation {

/// Keeps what was made from a file until that file changes, appears or goes. Thread-safe.
///   static FileCache<Modes> cache;   const auto modes = cache.get(path, read_modes);
template <class T>
class FileCache {
 public:
  /// `load` runs outside the lock, for a missing file too. What it throws is not remembered.
  template <std::invocable<const Path&> Load>
  std::shared_ptr<const T> get(const Path& path, Load&& load) {
    // Stamped before loading, so that a change made meanwhile is seen at the next call.
    const std::optional<FileState> stamp = file_state(path);
    {
      const auto entries = entries_.lock();
      const auto found = entries->find(path.native());
      if (found != entries->end() && found->second.stamp == stamp) return found->second.value;
    }
    auto value = std::make_shared<const T>(load(path));
    entries_.lock()->insert_or_assign(path.native(), Entry{stamp, value});
    return value;
  }

  /// For a writer, whose changes can come faster than file times tell.
  void forget(const Path& path) { entries_.lock()->erase(path.native()); }
  void clear() { entries_.lock()->clear(); }

 private:
  struct Entry {
    std::optional<FileState> stamp;
    std::shared_ptr<const T> value;
  };
  Locked<std::map<std::string, Entry>> entries_;
};

}  // namespace qorvane::foundation
