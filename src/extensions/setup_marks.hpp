#pragma once

#include <optional>
#include <string>

#include "base/files.hpp"

namespace qorvane::extensions {

/// While extension code sets itself up (an extension's `setup`, the Python hook file), a mark in the account's
/// home names its folder and this process. A mark whose process is gone means that code stopped the process it
/// loaded in, by a crash or by hanging until it was ended, and would stop the next start too; it is skipped until
/// the user installs or trusts it again. A mark whose process still runs is no sign of anything: two starts at once
/// are ordinary.
class SetupMark {
 public:
  /// Writes the mark. Never throws: without a mark, the code still runs.
  SetupMark(const Path& folder, std::string name);
  SetupMark(const SetupMark&) = delete;
  SetupMark& operator=(const SetupMark&) = delete;
  /// Clears it: the code returned.
  ~SetupMark();

 private:
  Path file_;
};

/// Whether a process that has ended left a mark of `folder`.
bool stopped_a_start(const Path& folder);
/// Forgets every mark of `folder`, as a new install or approval does. Never throws.
void clear_setup_marks(const Path& folder);
/// The name of the extension whose setup runs in this process now, for the words of an interrupted start.
std::optional<std::string> setup_running();
/// What a skipped extension is reported with.
std::string skipped_setup_message(const std::string& name);

}  // namespace qorvane::extensions
