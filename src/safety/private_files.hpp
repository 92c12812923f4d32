#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// Files that the user keeps from the model. A path is as private as the strictest rule on it or on
/// an ancestor, by its written and by its real name. Path rules cannot confine a shell, so native
/// execution is refused while any exists. Rules that cannot be read deny everything.
/// An empty `cwd` is the process's.
namespace qorvane::safety::private_files {

/// Its message is safe to show to the user and the model.
QORVANE_ERROR(PrivateFileError, Error);

enum class Operation { visible, read, write };

struct Flags {
  bool hidden = false;
  bool no_read = false;
  bool no_write = false;

  bool permit(Operation operation) const;
  bool operator==(const Flags&) const = default;
};

struct Rule {
  Path path;
  Flags flags;
};

/// Under the user's own home, whatever `QORVANE_HOME` says.
Path store_path();
/// Absolute and normalised, with a leading "~" expanded and links left alone.
Path canonical(const Path& path, const Path& cwd = {});
/// Throws PrivateFileError.
std::vector<Rule> rules();
/// Replaces the rule for that path; no flag removes it. Throws PrivateFileError and OsError.
void set_rule(const Path& path, Flags flags);

/// The rules as they stand now, for judging many paths, as a listing or a search does.
class Snapshot {
 public:
  /// Throws PrivateFileError.
  Snapshot();
  /// The view of the innermost `OneView` of this thread, taken now if it has none yet; else a new one.
  static Snapshot current();
  Flags flags(const Path& path, const Path& cwd = {}) const;
  bool allowed(const Path& path, Operation operation = Operation::visible, const Path& cwd = {}) const {
    return flags(path, cwd).permit(operation);
  }
  /// As `allowed` for a path that is already absolute and free of links. Touches no file.
  bool allowed_real(std::string_view real, Operation operation = Operation::visible) const;
  /// Whether the two judge every path alike: a result worked out under one holds under the other.
  bool same_rules(const Snapshot& other) const;

 private:
  void add_flags(std::string_view path, Flags& flags) const;

  /// The always-protected paths too, each by both of its names. Shared, so that a copy costs nothing.
  std::shared_ptr<const std::vector<Rule>> rules_;
};

/// While it lives, the checks of its thread judge by one view of the rules, taken at the first of them: for work
/// that checks many paths in a moment, as putting a system prompt together does.
class OneView {
 public:
  OneView();
  ~OneView();
  OneView(const OneView&) = delete;
  OneView& operator=(const OneView&) = delete;

 private:
  friend class Snapshot;
  std::optional<Snapshot> taken_;
  OneView* outer_;
};

/// Throws PrivateFileError.
inline Flags flags(const Path& path, const Path& cwd = {}) { return Snapshot::current().flags(path, cwd); }
/// Never throws: false when the rules cannot be read.
bool allowed(const Path& path, Operation operation = Operation::visible, const Path& cwd = {});
/// Throws PrivateFileError unless permitted; with `recursive`, on everything below it too.
void check(const Path& path, Operation operation = Operation::read, const Path& cwd = {}, bool recursive = false);
/// The file's text after a read check. Throws PrivateFileError and OsError.
std::string read_text(const Path& path);
/// The path for the model's context: "[unavailable]" when it is hidden.
std::string public_path(const Path& path);
/// Fails with why native execution is refused.
Outcome check_native_execution();

/// The gate of one tool call; `external` for a tool that is not built in. Throws PrivateFileError.
void check_tool(std::string_view name, const Json& params, const Path& cwd = {}, bool external = false);
/// The `status` of the failed result that such a refusal becomes.
inline constexpr std::string_view denied_status = "private_file_denied";

/// Runs `/private` on the words after it and returns the plain lines to print.
Strings handle_command(const Strings& words);

}  // namespace qorvane::safety::private_files
