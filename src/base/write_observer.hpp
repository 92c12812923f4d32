#pragma once

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "base/files.hpp"

namespace qorvane {

/// Told of every `write_atomic` once its file is in place, with the bytes and the status of the very file
/// written (taken after the rename): how the program's own writes are told from others'. Set once, at
/// start-up; it must not throw.
using AtomicWriteObserver = void (*)(const Path& path, std::string_view bytes, const struct stat& written);
void observe_atomic_writes(AtomicWriteObserver observer);

/// Told of every `remove_file` that removed its name, with the path as it was given: the program's own removals,
/// told apart from others' as its writes are. Set once, at start-up; it must not throw.
using RemovalObserver = void (*)(const Path& path);
void observe_removals(RemovalObserver observer);

/// Told as a write or removal of the program's own begins to change what lies at `path` (`bytes` the content it
/// puts there, none for a removal) and again once it is told or has failed (`begins` false, with the same
/// arguments): between the two, one who looks finds the change under way and knows it for the program's, before
/// the observers above are told. Set once, at start-up; it must not throw.
using IntentObserver = void (*)(const Path& path, std::optional<std::string_view> bytes, bool begins);
void observe_intents(IntentObserver observer);

/// Tells the intent observer of a change of the program's at `path` for as long as it lives.
class ChangeUnderWay {
 public:
  ChangeUnderWay(const Path& path, std::optional<std::string_view> bytes);
  ChangeUnderWay(const ChangeUnderWay&) = delete;
  ChangeUnderWay& operator=(const ChangeUnderWay&) = delete;
  ~ChangeUnderWay();

 private:
  const Path& path_;
  std::optional<std::string_view> bytes_;
  IntentObserver observer_;
};

}  // namespace qorvane
